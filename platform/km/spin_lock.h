// Spin locks. Acquiring raises the thread to DISPATCH_LEVEL. A lock may carry a
// rank; taking a lock whose rank is not above every ranked lock this thread
// already holds stops the process, so the engine's lock order (direction lock,
// then adapter buffer lock) is checked on every acquisition, not just reviewed.
#pragma once

#include <atomic>

#include "platform/km/irql.h"

struct KSPIN_LOCK {
    std::atomic<ULONG_PTR> owner{0};  // 0 when free, else the owning thread's token
    ULONG rank = 0;                   // 0: not ordered against other locks
};
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// Takes the lock only if it is free at once; TRUE if taken. For a caller
// that must not wait for the holder (it may hold what the holder waits for).
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);

namespace km {

// Lock ranks used across the driver; higher ranks are taken later.
enum class LockRank : ULONG {
    Unordered = 0,
    EngineDirection = 10,
    AdapterBuffers = 20,
    ServiceGroup = 25,  // a stream's notification, from inside the buffer lock
    Queue = 30,
};

void setLockRank(PKSPIN_LOCK lock, LockRank rank);

// RAII acquisition from any level up to DISPATCH_LEVEL.
class SpinLockGuard {
public:
    explicit SpinLockGuard(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &old_); }
    ~SpinLockGuard() { KeReleaseSpinLock(&lock_, old_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    KSPIN_LOCK& lock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace km
