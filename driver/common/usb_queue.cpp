// UsbQueue. Every list change is made under lock_; only the emptiness checks
// in Get and IsEmpty read without it, to decide whether to take it at all.
// Runs at DISPATCH_LEVEL or below and never waits; allocates (non-paged, under
// the lock) only in Preallocate and in a Put that finds no spare node.
#include "driver/common/usb_queue.h"

namespace velmo {
namespace {

constexpr ULONG kNodeTag = km::tag("PcCr");

}  // namespace

UsbQueue::UsbQueue() { KeInitializeSpinLock(&lock_); }

UsbQueue::~UsbQueue() { Destroy(); }

bool UsbQueue::Preallocate(ULONG count) {
    km::SpinLockGuard guard(lock_);
    DestroyLocked();
    for (ULONG i = 0; i < count; ++i) {
        Node* node = new (NonPagedPool, kNodeTag) Node;
        if (!node) {
            DestroyLocked();
            return false;
        }
        free_.Append(node);
    }
    return true;
}

bool UsbQueue::Put(const ULONG* word) {
    if (!word) return false;
    km::SpinLockGuard guard(lock_);
    Node* node = free_.RemoveFirst();
    if (!node) node = new (NonPagedPool, kNodeTag) Node;
    if (!node) return false;
    node->value = *word;
    used_.Append(node);
    return true;
}

bool UsbQueue::Get(ULONG* word) {
    if (!word || used_.IsEmpty()) return false;
    km::SpinLockGuard guard(lock_);
    Node* node = used_.RemoveFirst();
    if (!node) return false;  // emptied since the unlocked check
    *word = node->value;
    free_.Append(node);
    return true;
}

void UsbQueue::Flush() {
    km::SpinLockGuard guard(lock_);
    while (Node* node = used_.RemoveFirst()) free_.Append(node);
}

bool UsbQueue::IsEmpty() const { return used_.IsEmpty(); }

void UsbQueue::Destroy() {
    km::SpinLockGuard guard(lock_);
    DestroyLocked();
}

void UsbQueue::DestroyLocked() {
    while (Node* node = used_.RemoveFirst()) delete node;
    while (Node* node = free_.RemoveFirst()) delete node;
}

}  // namespace velmo
