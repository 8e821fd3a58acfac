// The single-producer, single-consumer frame ring; see frame_ring.h. Each
// side publishes its index with release order after copying, and reads the
// other's with acquire order before copying, so a frame is never seen before
// its bytes are.
#include "platform/portcls/frame_ring.h"

#include "platform/km/rtl.h"

namespace pc {

namespace {

// Keeps the byte size of any ring well inside 32 bits.
constexpr ULONGLONG kMaxRingBytes = 64ull << 20;

}  // namespace

NTSTATUS FrameRing::allocate(ULONG frames, ULONG frameBytes, ULONG tag) {
    release();
    if (frames == 0 || frameBytes == 0 || ULONGLONG(frames) * frameBytes > kMaxRingBytes)
        return STATUS_INVALID_PARAMETER;
    storage_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(frames) * frameBytes, tag));
    if (!storage_) return STATUS_INSUFFICIENT_RESOURCES;
    tag_ = tag;
    capacity_ = frames;
    frameBytes_ = frameBytes;
    written_.store(0);
    read_.store(0);
    return STATUS_SUCCESS;
}

void FrameRing::release() {
    if (storage_) ExFreePoolWithTag(storage_, tag_);
    storage_ = nullptr;
    capacity_ = 0;
    frameBytes_ = 0;
    written_.store(0);
    read_.store(0);
}

ULONG FrameRing::readable() const {
    // Either index may move between the two loads; the fill is kept inside
    // the ring whichever side the caller is.
    const ULONGLONG written = written_.load(std::memory_order_acquire);
    const ULONGLONG read = read_.load(std::memory_order_acquire);
    if (read >= written) return 0;
    return written - read > capacity_ ? capacity_ : ULONG(written - read);
}

ULONG FrameRing::put(const UCHAR* source, ULONG frames) {
    const ULONGLONG written = written_.load(std::memory_order_relaxed);
    const ULONGLONG read = read_.load(std::memory_order_acquire);
    const ULONG room = capacity_ - ULONG(written - read);
    const ULONG count = frames < room ? frames : room;
    if (count == 0) return 0;
    copyIn(written, source, count);
    written_.store(written + count, std::memory_order_release);
    return count;
}

ULONG FrameRing::take(UCHAR* destination, ULONG frames) {
    const ULONGLONG read = read_.load(std::memory_order_relaxed);
    const ULONGLONG written = written_.load(std::memory_order_acquire);
    const ULONG fill = ULONG(written - read);
    const ULONG count = frames < fill ? frames : fill;
    if (count == 0) return 0;
    copyOut(read, destination, count);
    read_.store(read + count, std::memory_order_release);
    return count;
}

void FrameRing::copyIn(ULONGLONG index, const UCHAR* source, ULONG frames) {
    const ULONG at = ULONG(index % capacity_);
    const ULONG first = frames < capacity_ - at ? frames : capacity_ - at;
    RtlCopyMemory(storage_ + SIZE_T(at) * frameBytes_, source, SIZE_T(first) * frameBytes_);
    if (first < frames)
        RtlCopyMemory(storage_, source + SIZE_T(first) * frameBytes_, SIZE_T(frames - first) * frameBytes_);
}

void FrameRing::copyOut(ULONGLONG index, UCHAR* destination, ULONG frames) const {
    const ULONG at = ULONG(index % capacity_);
    const ULONG first = frames < capacity_ - at ? frames : capacity_ - at;
    RtlCopyMemory(destination, storage_ + SIZE_T(at) * frameBytes_, SIZE_T(first) * frameBytes_);
    if (first < frames)
        RtlCopyMemory(destination + SIZE_T(first) * frameBytes_, storage_, SIZE_T(frames - first) * frameBytes_);
}

}  // namespace pc
