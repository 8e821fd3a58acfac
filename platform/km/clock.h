// km::Clock, the one time source of the kernel side. Timers, DPC-driven timer
// routines and the bus's 125 us microframes are scheduled on it.
//
// Real: monotonic time; a clock thread runs due events at DISPATCH_LEVEL, at
// the completion priority the process asked for (thread_priority.h).
// Manual: time stands still until a test calls advance(), which runs every due
// event inline, in deadline order (ties in scheduling order), at DISPATCH_LEVEL
// on the advancing thread - so an hour of device time takes seconds and every
// run is the same.
//
// Scheduling never allocates: events are intrusive nodes owned by the caller
// (a KTIMER, the bus), safe to (re)schedule from DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <memory>

namespace km {

using Nanoseconds = int64_t;

inline constexpr Nanoseconds kMicrosecond = 1000;
inline constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
inline constexpr Nanoseconds kSecond = 1000 * kMillisecond;

class Clock;

// A scheduled callback. Owned by its user; must stay alive (and not be
// scheduled) when destroyed - cancel() first.
struct ClockEvent {
    using Routine = void (*)(ClockEvent& event, void* context);

    Routine routine = nullptr;
    void* context = nullptr;

    // Managed by the clock.
    Nanoseconds deadline = 0;
    uint64_t sequence = 0;
    ClockEvent* next = nullptr;
    bool queued = false;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Time since the clock was created.
    virtual Nanoseconds now() const = 0;
    virtual bool isManual() const = 0;

    // Schedules (or moves) the event to run at `deadline`. Callable at any level.
    virtual void schedule(ClockEvent& event, Nanoseconds deadline) = 0;
    // Removes a queued event; returns whether it was queued. Does not wait for
    // a routine that is already running.
    virtual bool cancel(ClockEvent& event) = 0;

    // Spins (real) or accounts (manual) a processor stall.
    virtual void stall(Nanoseconds duration) = 0;
};

class ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;

    Nanoseconds now() const override;
    bool isManual() const override { return true; }
    void schedule(ClockEvent& event, Nanoseconds deadline) override;
    bool cancel(ClockEvent& event) override;
    void stall(Nanoseconds duration) override;

    // Moves time forward, running every event due on the way, in order.
    void advance(Nanoseconds duration);
    void advanceTo(Nanoseconds time);

    // Runs the earliest queued event, moving time to its deadline, as time
    // passes for a thread that waits without a timeout. False when nothing is
    // queued or another thread is advancing the clock right now.
    bool runNextEvent();

    // Total time processors were stalled; stalls do not move manual time.
    Nanoseconds stalled() const;

    // Threads that stand for programs sharing the device (two commands, a
    // driver call and the test that waits for it) join the clock as
    // participants. While any thread participates, time passes for a waiter
    // only when every participant is blocked in a kernel wait: a participant
    // the machine is slow to schedule never finds that device time ran on
    // without it. advance() and advanceTo() move time regardless.
    class Participant {
    public:
        explicit Participant(ManualClock& clock);
        ~Participant();
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

    private:
        ManualClock& clock_;
    };

    // Marks the calling thread, when it participates, as blocked in a wait
    // for the scope (waits nest). The kernel waits hold one.
    class Waiting {
    public:
        explicit Waiting(ManualClock& clock);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        // A signal that ends the wait calls this from its own thread before it
        // returns: the woken thread counts as running from then on, not only
        // once the machine schedules it. No effect on a nested wait or one of
        // a thread that does not participate.
        void release();
        // The released thread found its object already taken (another waiter
        // got the signal): it counts as waiting again. Whether it was released.
        bool waitAgain();

    private:
        ManualClock& clock_;
        bool counted_ = false;   // this scope made the thread count as waiting
        bool released_ = false;  // under the clock's mutex
    };

    // Whether time may pass for a waiter now: no thread participates, or
    // every participant waits.
    bool mayPassTime() const;
    // At least one thread participates and every participant waits: what a
    // thread that moves time on behalf of others looks for.
    bool participantsAllWait() const;
    // runNextEvent(), when time may pass for a waiter.
    bool runNextEventForWaiter();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class RealClock final : public Clock {
public:
    RealClock();
    ~RealClock() override;

    Nanoseconds now() const override;
    bool isManual() const override { return false; }
    void schedule(ClockEvent& event, Nanoseconds deadline) override;
    bool cancel(ClockEvent& event) override;
    void stall(Nanoseconds duration) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The clock the kernel services use. A RealClock unless a test installs one.
Clock& clock();

// Installs a clock for the lifetime of the scope (tests: a ManualClock).
class ClockScope {
public:
    explicit ClockScope(Clock& clock);
    ~ClockScope();
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;

private:
    Clock* previous_;
};

// Wakes every thread waiting on a dispatcher object (a signal wakes only
// those waiting on its object): a manual clock calls it when time moves or
// its participants change, so timeouts expire as time is advanced and
// waiters see that time may pass for them.
void wakeWaiters();

}  // namespace km
