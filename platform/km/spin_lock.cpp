// Spin locks with owner tracking and rank checks. The ranks this thread holds
// are kept on a small per-thread stack; acquisition out of order stops the
// process before it can deadlock another processor.
#include "platform/km/spin_lock.h"

#include <chrono>
#include <thread>

#include "platform/km/dispatcher.h"

namespace {

constexpr int kMaxHeld = 16;
constexpr int kYieldsBeforeSleeping = 64;
thread_local ULONG heldRanks[kMaxHeld];
thread_local int heldCount = 0;

// The checks every acquisition makes, whether it waits or only tries.
void checkAcquisition(PKSPIN_LOCK lock, const char* call) {
    if (lock->owner.load(std::memory_order_relaxed) == km::currentThreadToken())
        km::bugCheck(call, "spin lock already held by this thread");
    if (lock->rank != 0) {
        for (int i = 0; i < heldCount; ++i)
            if (heldRanks[i] >= lock->rank) km::bugCheck(call, "spin lock taken out of order");
    }
    if (heldCount == kMaxHeld) km::bugCheck(call, "too many spin locks held");
}

void acquire(PKSPIN_LOCK lock, const char* call) {
    checkAcquisition(lock, call);
    const ULONG_PTR me = km::currentThreadToken();
    ULONG_PTR expected = 0;
    for (int tries = 0; !lock->owner.compare_exchange_weak(expected, me, std::memory_order_acquire); ++tries) {
        expected = 0;
        // A yield gives the processor only to threads of the same priority:
        // a completion thread at real-time priority that kept yielding would
        // keep a normal-priority holder waiting on this processor for as long
        // as it spins. After a while it sleeps briefly instead, so the holder
        // can run and let go.
        if (tries < kYieldsBeforeSleeping)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    heldRanks[heldCount++] = lock->rank;
}

bool tryAcquire(PKSPIN_LOCK lock, const char* call) {
    checkAcquisition(lock, call);
    ULONG_PTR expected = 0;
    if (!lock->owner.compare_exchange_strong(expected, km::currentThreadToken(), std::memory_order_acquire))
        return false;
    heldRanks[heldCount++] = lock->rank;
    return true;
}

void release(PKSPIN_LOCK lock, const char* call) {
    if (lock->owner.load(std::memory_order_relaxed) != km::currentThreadToken())
        km::bugCheck(call, "spin lock released by a thread that does not hold it");
    // Remove this lock's rank (the latest entry with that rank).
    for (int i = heldCount - 1; i >= 0; --i) {
        if (heldRanks[i] == lock->rank) {
            for (int j = i; j + 1 < heldCount; ++j) heldRanks[j] = heldRanks[j + 1];
            --heldCount;
            break;
        }
    }
    lock->owner.store(0, std::memory_order_release);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    lock->owner.store(0);
    // The rank survives re-initialisation: it is a property of the lock's role.
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    acquire(lock, "KeAcquireSpinLock");
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    release(lock, "KeReleaseSpinLock");
    KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    km::requireDispatch("KeAcquireSpinLockAtDpcLevel");
    acquire(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    km::requireDispatch("KeReleaseSpinLockFromDpcLevel");
    release(lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    km::requireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
    return tryAcquire(lock, "KeTryToAcquireSpinLockAtDpcLevel") ? TRUE : FALSE;
}

namespace km {
void setLockRank(PKSPIN_LOCK lock, LockRank rank) { lock->rank = ULONG(rank); }
}  // namespace km
