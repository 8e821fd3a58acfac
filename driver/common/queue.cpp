// Queue and its blocks. Every list change is made under lock_; only Put's
// first free-list test reads without it, to refuse early. Runs at
// DISPATCH_LEVEL or below and never waits; allocates (non-paged, under the
// lock) only in Allocate.
#include "driver/common/queue.h"

#include "platform/km/pool.h"
#include "platform/km/rtl.h"

namespace velmo {
namespace {

constexpr ULONG kBlockTag = km::tag("PcCr");
constexpr ULONG kBufferTag = km::tag("rGoJ");

}  // namespace

QueueBlock::~QueueBlock() {
    if (buffer_) ExFreePoolWithTag(buffer_, kBufferTag);
}

Channel QueueBlock::View(ULONG channel) const {
    if (!buffer_ || channel >= kDeviceChannels) return Channel{nullptr, 0};
    return views_[channel];
}

bool QueueBlock::AllocateBuffer() {
    buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kQueueBlockBytes, kBufferTag));
    if (!buffer_) return false;
    bytes_ = kQueueBlockBytes;
    frames_ = kQueueBlockFrames;
    RtlZeroMemory(buffer_, bytes_);
    for (ULONG channel = 0; channel < kDeviceChannels; ++channel)
        views_[channel] = {reinterpret_cast<LONG*>(buffer_) + channel, kDeviceChannels};
    return true;
}

void QueueBlock::Zero() {
    if (buffer_) RtlZeroMemory(buffer_, bytes_);
}

Queue::Queue() {
    KeInitializeSpinLock(&lock_);
    km::setLockRank(&lock_, km::LockRank::Queue);
}

Queue::~Queue() { Clear(); }

bool Queue::Allocate(ULONG count) {
    km::SpinLockGuard guard(lock_);
    ClearLocked();
    capacity_ = count;
    for (ULONG i = 0; i < count; ++i) {
        QueueBlock* block = new (NonPagedPool, kBlockTag) QueueBlock;
        if (block && !block->AllocateBuffer()) {
            delete block;
            block = nullptr;
        }
        if (!block) {
            ClearLocked();
            capacity_ = count;
            return false;
        }
        free_.Append(block);
    }
    return true;
}

bool Queue::Put(Channel left, Channel right, ULONG frames) {
    if (free_.IsEmpty() || !left.samples || !right.samples || frames > kQueueBlockFrames) return false;
    km::SpinLockGuard guard(lock_);
    QueueBlock* block = free_.RemoveFirst();
    if (!block) return false;  // taken since the unlocked check
    // Both channels at once: whole frames into the interleaved block.
    CopyFrames({{block->View(0), block->View(1)}}, {{left, right}}, frames);
    filled_.Append(block);
    // Written as a sum so that a capacity of 0 cannot wrap.
    if (filled_.Count() + 1 >= capacity_) primed_ = true;
    return true;
}

bool Queue::Get(QueueBlock** block) {
    if (!block) return false;
    km::SpinLockGuard guard(lock_);
    if (!primed_) return false;
    QueueBlock* oldest = filled_.RemoveFirst();
    if (!oldest) return false;
    free_.Append(oldest);
    *block = oldest;
    return true;
}

void Queue::Flush() {
    km::SpinLockGuard guard(lock_);
    while (QueueBlock* block = filled_.RemoveFirst()) {
        block->Zero();
        free_.Append(block);
    }
}

void Queue::Clear() {
    km::SpinLockGuard guard(lock_);
    ClearLocked();
}

void Queue::ClearLocked() {
    while (QueueBlock* block = filled_.RemoveFirst()) delete block;
    while (QueueBlock* block = free_.RemoveFirst()) delete block;
    primed_ = false;
    capacity_ = 0;
}

}  // namespace velmo
