// km::Clock, the one time source of the kernel side. Timers, DPC-driven timer
// routines and (in later work) the bus's 125 us microframes are scheduled on it.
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

// Waiters on dispatcher objects sleep on one condition; clocks wake them when
// time moves so timeouts on a manual clock expire as time is advanced.
void wakeWaiters();

}  // namespace km
