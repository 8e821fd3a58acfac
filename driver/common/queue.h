// Queue: a spin-locked FIFO of stereo blocks of device-format samples. The
// adapter uses one to carry the ASIO driver's output of a capture half over
// to the next playback half.
//
// Every operation may be called at DISPATCH_LEVEL or below; list changes
// happen under the queue's spin lock, ranked km::LockRank::Queue because the
// engine calls in while it holds its direction lock and the adapter's buffer
// lock. Blocks are allocated (non-paged) only by Allocate and freed only by
// Clear, Allocate and the destructor: Put, Get and Flush never allocate.
// Nothing here waits.
#pragma once

#include "driver/common/channel.h"
#include "driver/common/clist.h"
#include "driver/common/sample_format.h"
#include "platform/km/spin_lock.h"

namespace velmo {

// One block holds the largest device half-buffer (8192 frames) with room to
// spare, as the adapter's pools do.
inline constexpr ULONG kQueueBlockFrames = 8196;
inline constexpr ULONG kQueueBlockBytes = kQueueBlockFrames * kDeviceFrameBytes;
static_assert(kQueueBlockBytes == 65568);

// Interleaved stereo: view 0 (left) starts at the buffer, view 1 (right) one
// sample later, both with stride 2.
class QueueBlock final : public ListNode {
public:
    ~QueueBlock() override;

    // View 0 or 1; the null view for any other index or a block without buffer.
    Channel View(ULONG channel) const;

private:
    friend class Queue;
    // Takes a zeroed buffer from the pool; false (null views) when there is none.
    bool AllocateBuffer();
    void Zero();

    PUCHAR buffer_ = nullptr;
    ULONG bytes_ = 0;
    ULONG frames_ = 0;
    Channel views_[kDeviceChannels] = {};
};

class Queue {
public:
    Queue();
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Clears, then creates `count` zeroed blocks on the free list and resets
    // priming. If a block cannot be created no block is left (the capacity
    // still reads `count`) and the result is false.
    bool Allocate(ULONG count);
    // Copies `frames` samples of each view into the first free block (unity
    // gain) and queues it; primes the queue once capacity − 1 blocks are
    // queued. False, with nothing changed, when no block is free, a view is
    // null, or frames exceeds kQueueBlockFrames.
    bool Put(Channel left, Channel right, ULONG frames);
    // Hands out the oldest queued block once the queue is primed. The block
    // is back on the free list already: read it at once; it stays intact
    // until a later Put takes it, which happens only after every other free
    // block has been used. False when nothing is queued, the queue is not
    // primed, or `block` is null.
    bool Get(QueueBlock** block);
    // Moves every queued block to the free list with its buffer zeroed, so
    // nothing from before the flush is heard again. Priming stays as it was.
    void Flush();
    // Deletes every block, unprimes, and sets the capacity to 0.
    void Clear();

    ULONG Capacity() const { return capacity_; }
    bool IsPrimed() const { return primed_; }

private:
    void ClearLocked();

    KSPIN_LOCK lock_;
    CList<QueueBlock> filled_;  // blocks holding audio, oldest first
    CList<QueueBlock> free_;    // blocks ready to be filled
    bool primed_ = false;
    ULONG capacity_ = 0;
};

}  // namespace velmo
