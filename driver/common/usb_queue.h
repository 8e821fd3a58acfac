// UsbQueue: a spin-locked FIFO of 32-bit words, the USB-MIDI event packets
// that the MIDI send path and the MIDI capture streams pass between dispatch-
// level callers.
//
// Every operation may be called at DISPATCH_LEVEL or below; list changes
// happen under the queue's own spin lock (unranked, since the MIDI streams
// take it under locks of their own). Words travel in nodes that are kept on a
// free list once used, so after warm-up (or Preallocate) Put allocates
// nothing; when the free list is empty Put allocates one node from the
// non-paged pool under the lock. Nothing here waits.
#pragma once

#include "driver/common/clist.h"
#include "platform/km/spin_lock.h"

namespace velmo {

class UsbQueue {
public:
    UsbQueue();
    ~UsbQueue();
    UsbQueue(const UsbQueue&) = delete;
    UsbQueue& operator=(const UsbQueue&) = delete;

    // Destroys every node, then puts `count` new ones on the free list. On an
    // allocation failure no node is left and the result is false.
    bool Preallocate(ULONG count);
    // Appends *word. False for a null pointer, or when the free list is empty
    // and no node can be allocated.
    bool Put(const ULONG* word);
    // Takes the oldest word. False when the queue is empty or `word` is null.
    bool Get(ULONG* word);
    // Drops every queued word; the nodes go back to the free list.
    void Flush();
    // Whether no word is queued. Read without the lock, so possibly stale.
    bool IsEmpty() const;
    // Deletes every node of both lists.
    void Destroy();

private:
    struct Node final : ListNode {
        ULONG value = 0;
    };

    void DestroyLocked();

    KSPIN_LOCK lock_;
    CList<Node> used_;  // queued words, oldest first
    CList<Node> free_;  // spare nodes
};

}  // namespace velmo
