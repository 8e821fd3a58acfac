// Events, mutexes and waits. All dispatcher objects share one wait lock,
// which makes "check state, then sleep" race-free; each waiting thread sleeps
// on a condition of its own, listed with the object it waits for, so that a
// signal wakes the threads waiting on that object and no others. (A host
// streaming on the real clock signals hundreds of times a second; waking
// every waiting thread for each would cost more than the streaming does.)
// When a manual clock moves or its participants change, every waiter is
// woken: any of them may have a timeout that time has now reached, or may
// now let time pass.
#include "platform/km/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace km {

namespace {
std::mutex waitLock;
std::atomic<ULONG_PTR> nextThreadToken{1};
thread_local ULONG_PTR threadToken = 0;

// A thread in KeWaitForSingleObject: the object it waits for, where it sleeps
// and, on a manual clock, the scope that counts it as waiting.
struct Waiter {
    const DISPATCHER_HEADER* object;
    std::condition_variable wake;
    ManualClock::Waiting* waiting = nullptr;
    Waiter* next = nullptr;
};
Waiter* waiters = nullptr;  // under waitLock
std::atomic<uint64_t> wakeups{0};

// Lists a waiter for the scope; made and ended with waitLock held.
class Listed {
public:
    explicit Listed(Waiter& waiter) : waiter_(waiter) {
        waiter_.next = waiters;
        waiters = &waiter_;
    }
    ~Listed() {
        for (Waiter** link = &waiters; *link; link = &(*link)->next) {
            if (*link == &waiter_) {
                *link = waiter_.next;
                break;
            }
        }
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    Waiter& waiter_;
};

// Under waitLock: wakes the threads waiting on `object`, or all when null.
// A signal on the object releases its waiters: they run from here on, as far
// as a manual clock is concerned, however long they take to be scheduled.
void wake(const DISPATCHER_HEADER* object) {
    for (Waiter* waiter = waiters; waiter; waiter = waiter->next) {
        if (object && waiter->object != object) continue;
        if (object && waiter->waiting) waiter->waiting->release();
        waiter->wake.notify_one();
        wakeups.fetch_add(1, std::memory_order_relaxed);
    }
}

using Kind = DISPATCHER_HEADER::Kind;

// Under waitLock: takes the object if it is signalled, as a satisfied wait does.
bool trySatisfy(DISPATCHER_HEADER& header) {
    switch (header.kind) {
        case Kind::NotificationEvent:
        case Kind::NotificationTimer: return header.signalState.load() != 0;
        case Kind::SynchronizationEvent:
        case Kind::SynchronizationTimer:
            if (header.signalState.load() == 0) return false;
            header.signalState.store(0);
            return true;
        case Kind::Mutex: {
            auto& mutex = reinterpret_cast<KMUTEX&>(header);
            const ULONG_PTR me = currentThreadToken();
            const ULONG_PTR owner = mutex.owner.load();
            if (owner != 0 && owner != me) return false;
            mutex.owner.store(me);
            ++mutex.recursion;
            header.signalState.store(0);
            return true;
        }
    }
    return false;
}

}  // namespace

ULONG_PTR currentThreadToken() {
    if (threadToken == 0) threadToken = nextThreadToken.fetch_add(1);
    return threadToken;
}

void wakeWaiters() {
    std::lock_guard lock(waitLock);
    wake(nullptr);
}

size_t threadsWaitingOn(const void* object) {
    std::lock_guard lock(waitLock);
    size_t count = 0;
    for (const Waiter* waiter = waiters; waiter; waiter = waiter->next)
        if (waiter->object == object) ++count;
    return count;
}

uint64_t wakeupsSent() { return wakeups.load(); }

}  // namespace km

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.kind = type == NotificationEvent ? DISPATCHER_HEADER::Kind::NotificationEvent
                                                   : DISPATCHER_HEADER::Kind::SynchronizationEvent;
    event->Header.signalState.store(state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    // The hook is read before the waiters wake: a woken waiter may end the
    // event's life at once (one on its stack goes as its wait returns), so
    // nothing of the event is touched once the lock is released.
    void (*const signalled)(void*) = event->Header.signalled;
    void* const signalContext = event->Header.signalContext;
    LONG previous = 0;
    {
        std::lock_guard lock(km::waitLock);
        previous = event->Header.signalState.exchange(1);
        km::wake(&event->Header);
    }
    if (signalled) signalled(signalContext);
    return previous;
}

void KeClearEvent(PRKEVENT event) { event->Header.signalState.store(0); }

LONG KeResetEvent(PRKEVENT event) { return event->Header.signalState.exchange(0); }

LONG KeReadStateEvent(PRKEVENT event) { return event->Header.signalState.load(); }

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
    mutex->Header.kind = DISPATCHER_HEADER::Kind::Mutex;
    mutex->Header.signalState.store(1);
    mutex->owner.store(0);
    mutex->recursion = 0;
    mutex->level = level;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    std::lock_guard lock(km::waitLock);
    if (mutex->owner.load() != km::currentThreadToken())
        km::bugCheck("KeReleaseMutex", "mutex released by a thread that does not own it");
    if (--mutex->recursion == 0) {
        mutex->owner.store(0);
        mutex->Header.signalState.store(1);
        km::wake(&mutex->Header);
    }
    return 0;
}

LONG KeReadStateMutex(PRKMUTEX mutex) { return mutex->Header.signalState.load(); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    const bool poll = timeout && timeout->QuadPart == 0;
    if (!poll) km::requireCanWait("KeWaitForSingleObject");
    auto& header = *static_cast<DISPATCHER_HEADER*>(object);
    km::Clock& clock = km::clock();

    km::Nanoseconds deadline = 0;
    if (timeout) {
        // Negative: relative; positive: absolute, both in 100 ns units.
        deadline = timeout->QuadPart < 0 ? clock.now() - timeout->QuadPart * 100 : timeout->QuadPart * 100;
    }

    // A participant of a manual clock counts as waiting from here on, so the
    // others know time may pass for it (see km::ManualClock::Participant).
    std::optional<km::ManualClock::Waiting> waiting;
    if (!poll && clock.isManual()) waiting.emplace(static_cast<km::ManualClock&>(clock));

    std::unique_lock lock(km::waitLock);
    if (km::trySatisfy(header)) return STATUS_SUCCESS;
    if (poll) return STATUS_TIMEOUT;
    km::Waiter self{&header, {}, waiting ? &*waiting : nullptr, nullptr};
    const km::Listed listed(self);
    for (;;) {
        if (km::trySatisfy(header)) return STATUS_SUCCESS;
        // Released by a signal another waiter took first: blocked again, which
        // may let time pass for the others.
        if (waiting && waiting->waitAgain()) km::wake(nullptr);
        if (timeout) {
            const km::Nanoseconds now = clock.now();
            if (now >= deadline) return STATUS_TIMEOUT;
            if (clock.isManual())
                self.wake.wait(lock);
            else
                self.wake.wait_for(lock, std::chrono::nanoseconds(deadline - now));
        } else if (clock.isManual()) {
            // Nothing but the clock's events can happen while a thread waits on
            // a manual clock (transfers completing, timers firing): let time
            // pass for the waiter, one event at a time, until it is satisfied.
            // When nothing is queued, another thread is moving time or another
            // participant is at work, sleep briefly: a signal may come from a
            // thread of the test itself.
            lock.unlock();
            const bool ran = static_cast<km::ManualClock&>(clock).runNextEventForWaiter();
            lock.lock();
            // A signal while the lock was free found nobody sleeping: look again.
            if (!ran && header.signalState.load() == 0) self.wake.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            self.wake.wait(lock);
        }
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    km::requireCanWait("KeDelayExecutionThread");
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, mode, alertable, interval);
    return STATUS_SUCCESS;
}
