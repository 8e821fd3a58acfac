// CList: an intrusive singly linked list of pool objects, the building block
// of UsbQueue and Queue.
//
// The list takes no lock; its owner holds its own spin lock around every
// change. Only IsEmpty may be read without that lock (the head is atomic for
// it), and its answer may be stale. Nothing here allocates or waits; deleting
// the nodes is the owner's business.
//
// Each node carries its link as its first member, right after its type
// pointer, and the link points at the next node itself, so a node is reached
// from its link without any pointer arithmetic.
#pragma once

#include <atomic>

#include "platform/com/types.h"
#include "platform/km/pool.h"

namespace velmo {

class ListNode : public km::PoolObject {
public:
    ListNode() = default;
    virtual ~ListNode() = default;
    ListNode(const ListNode&) = delete;
    ListNode& operator=(const ListNode&) = delete;

private:
    template <typename Node>
    friend class CList;
    ListNode* next_ = nullptr;
};

// Node is a class derived from ListNode.
template <typename Node>
class CList {
public:
    CList() = default;
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    // Links the node behind the last one. The tail is kept, so appending does
    // not walk the list.
    void Append(Node* node) {
        ListNode* link = node;
        link->next_ = nullptr;
        if (tail_)
            tail_->next_ = link;
        else
            head_.store(link, std::memory_order_relaxed);
        tail_ = link;
        ++count_;
    }

    // The first node, unlinked; null when the list is empty.
    Node* RemoveFirst() {
        ListNode* first = head_.load(std::memory_order_relaxed);
        if (!first) return nullptr;
        head_.store(first->next_, std::memory_order_relaxed);
        if (!first->next_) tail_ = nullptr;
        first->next_ = nullptr;
        --count_;
        return static_cast<Node*>(first);
    }

    ULONG Count() const { return count_; }
    bool IsEmpty() const { return head_.load(std::memory_order_relaxed) == nullptr; }

private:
    std::atomic<ListNode*> head_{nullptr};
    ListNode* tail_ = nullptr;
    ULONG count_ = 0;
};

}  // namespace velmo
