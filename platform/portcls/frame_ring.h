// A ring of whole audio frames between one producer and one consumer, in
// non-paged pool: the queue a wave pin keeps between the application and the
// stream's cyclic buffer. One side runs at passive level (the application's
// thread), the other at DISPATCH_LEVEL inside the stream's notification; the
// two meet only through the indices, which are atomics, so neither side ever
// takes a lock or waits.
//
// allocate() and release() at passive level, with neither side running.
// put() belongs to the producer, take() to the consumer; readable() and
// writable() may be read from either side and from any thread.
#pragma once

#include <atomic>

#include "platform/km/pool.h"
#include "platform/km/status.h"

namespace pc {

class FrameRing {
public:
    FrameRing() = default;
    ~FrameRing() { release(); }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Room for `frames` frames of `frameBytes` bytes; empty. STATUS_INSUFFICIENT_RESOURCES
    // when the pool refuses, STATUS_INVALID_PARAMETER for a zero or oversized ring.
    NTSTATUS allocate(ULONG frames, ULONG frameBytes, ULONG tag);
    void release();

    ULONG capacity() const { return capacity_; }
    ULONG frameBytes() const { return frameBytes_; }
    ULONG readable() const;
    ULONG writable() const { return capacity_ - readable(); }

    // Copies up to `frames` frames in; the frames taken.
    ULONG put(const UCHAR* source, ULONG frames);
    // Copies up to `frames` frames out; the frames delivered.
    ULONG take(UCHAR* destination, ULONG frames);

private:
    // Copies `frames` frames between the caller's bytes and the ring from
    // frame `index` on, in one or two pieces around the end.
    void copyIn(ULONGLONG index, const UCHAR* source, ULONG frames);
    void copyOut(ULONGLONG index, UCHAR* destination, ULONG frames) const;

    UCHAR* storage_ = nullptr;
    ULONG tag_ = 0;
    ULONG capacity_ = 0;  // frames
    ULONG frameBytes_ = 0;
    // Frames ever put and taken; their difference is the fill. 64 bits never wrap.
    std::atomic<ULONGLONG> written_{0};
    std::atomic<ULONGLONG> read_{0};
};

}  // namespace pc
