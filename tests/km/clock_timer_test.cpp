// Clocks, timers and DPCs. Almost everything runs on a manual clock, so time
// only moves when a test advances it and every run is the same.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/spin_lock.h"
#include "platform/km/timer.h"
#include "tests/km/helpers.h"

namespace {

using km::kMillisecond;
using km::Nanoseconds;
using kmtest::relativeMs;

// Puts a manual clock in place of the system's for one test. The scope makes km::clock() and the
// Ke time calls read clock_, so a test moves time by calling advance and then compares what its
// routines recorded with exact times. The timer and wait fixtures below build on it and share that
// one clock.
class ManualTime : public ::testing::Test {
protected:
    km::ManualClock clock_;
    // Declared after clock_ because members are destroyed in reverse order, so the scope ends
    // while its clock still exists.
    km::ClockScope scope_{clock_};
};

// What a routine saw when it ran.
struct Ran {
    std::string who;
    // Clock time during the run. In a large advance this is the routine's own deadline, not the
    // time the advance ends at.
    Nanoseconds at;
    KIRQL irql;
};

// A clock event, timer or DPC that records each run into a shared log.
struct Probe {
    std::string name;
    // Borrowed, not owned. Probes that share one log show the order in which they ran relative to
    // each other.
    std::vector<Ran>* log;

    // Reads the clock and the level inside the routine, since both may have changed again by the
    // time the test looks.
    void record() { log->push_back({name, km::clock().now(), KeGetCurrentIrql()}); }

    // The context arrives untyped, so whoever registers this routine must pass a Probe pointer and
    // keep that probe alive until the run.
    static void onEvent(km::ClockEvent&, void* context) { static_cast<Probe*>(context)->record(); }
    static void onDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Probe*>(context)->record(); }
};

// Reduces a log to one column, so a single comparison checks order, count and content together.
std::vector<std::string> names(const std::vector<Ran>& log) {
    std::vector<std::string> result;
    for (const Ran& run : log) result.push_back(run.who);
    return result;
}

std::vector<Nanoseconds> times(const std::vector<Ran>& log) {
    std::vector<Nanoseconds> result;
    for (const Ran& run : log) result.push_back(run.at);
    return result;
}

using Names = std::vector<std::string>;
using Times = std::vector<Nanoseconds>;

// Clock events ------------------------------------------------------------------

TEST_F(ManualTime, EventsRunInDeadlineOrderWithTiesInSchedulingOrderAtDispatchLevel) {
    std::vector<Ran> log;
    // The array order is the scheduling order. "first" and "second" share the 10 ms deadline at
    // indices 1 and 3, so only their scheduling order separates them, while "late" is scheduled
    // before the others and must still run last.
    Probe probes[] = {{"late", &log}, {"first", &log}, {"middle", &log}, {"second", &log}};
    const Nanoseconds deadlines[] = {30 * kMillisecond, 10 * kMillisecond, 20 * kMillisecond, 10 * kMillisecond};
    km::ClockEvent events[4];
    for (int i = 0; i < 4; ++i) {
        events[i].routine = Probe::onEvent;
        events[i].context = &probes[i];
        clock_.schedule(events[i], deadlines[i]);
    }

    clock_.advance(9 * kMillisecond);
    EXPECT_TRUE(log.empty());

    // Lands exactly on 10 ms, which shows that a deadline counts as reached when the time equals
    // it.
    clock_.advance(1 * kMillisecond);
    EXPECT_EQ(names(log), (Names{"first", "second"}));

    // One jump from 10 to 110 ms passes both remaining deadlines. Each routine must still see its
    // own deadline as the current time, 20 and 30 ms, rather than 110.
    clock_.advance(100 * kMillisecond);
    EXPECT_EQ(names(log), (Names{"first", "second", "middle", "late"}));
    EXPECT_EQ(times(log), (Times{10 * kMillisecond, 10 * kMillisecond, 20 * kMillisecond, 30 * kMillisecond}));
    for (const Ran& run : log) EXPECT_EQ(run.irql, DISPATCH_LEVEL) << run.who;
    EXPECT_EQ(clock_.now(), 110 * kMillisecond);
    // The raised level belongs to the routines alone, and the advancing thread gets its own level
    // back.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ManualTime, RescheduledEventMovesAndCancelledEventNeverRuns) {
    std::vector<Ran> log;
    Probe moved{"moved", &log};
    Probe dropped{"dropped", &log};
    km::ClockEvent movedEvent{Probe::onEvent, &moved};
    km::ClockEvent droppedEvent{Probe::onEvent, &dropped};
    clock_.schedule(movedEvent, 5 * kMillisecond);
    clock_.schedule(droppedEvent, 6 * kMillisecond);
    // Scheduling a pending event again replaces its deadline. It runs once at 8 ms, not at both 5
    // and 8.
    clock_.schedule(movedEvent, 8 * kMillisecond);

    EXPECT_TRUE(clock_.cancel(droppedEvent));
    // The result says whether the event was still pending, so a second cancel reports false.
    EXPECT_FALSE(clock_.cancel(droppedEvent));
    clock_.advanceTo(20 * kMillisecond);

    EXPECT_EQ(names(log), (Names{"moved"}));
    EXPECT_EQ(times(log), (Times{8 * kMillisecond}));
    // An event that has run is no longer pending, so there is nothing left to cancel.
    EXPECT_FALSE(clock_.cancel(movedEvent));
}

TEST_F(ManualTime, StallsAccumulateWithoutMovingTime) {
    std::vector<Ran> log;
    Probe probe{"timer", &log};
    km::ClockEvent event{Probe::onEvent, &probe};
    // The 10 microsecond deadline is shorter than the 75 microseconds stalled below, so the event
    // would run if stalling moved the clock.
    clock_.schedule(event, 10 * km::kMicrosecond);

    // The argument is in microseconds, and the two stalls add up to 50 + 25 = 75.
    KeStallExecutionProcessor(50);
    KeStallExecutionProcessor(25);

    EXPECT_EQ(clock_.stalled(), 75 * km::kMicrosecond);
    EXPECT_EQ(clock_.now(), 0);
    EXPECT_EQ(KeQueryInterruptTime(), 0u);
    EXPECT_TRUE(log.empty());
    // The event is still scheduled and is a local that goes away before the fixture's clock, so it
    // has to leave the schedule first.
    clock_.cancel(event);
}

TEST_F(ManualTime, InterruptTimeAndCountersFollowTheClockIn100nsUnits) {
    // 3 ms is 30,000 units of 100 ns and the extra 500 ns add 5, which gives the 30,005 expected
    // below. The odd 500 ns show that the conversion does not round to whole milliseconds.
    clock_.advance(3 * kMillisecond + 500);
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    LARGE_INTEGER system{};
    KeQuerySystemTime(&system);

    EXPECT_EQ(KeQueryInterruptTime(), 30'005u);
    // Ten million counts a second is one count per 100 ns, so the counter and the interrupt time
    // carry the same number.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(counter.QuadPart, 30'005);
    // System time on the manual clock also counts from zero, without a calendar date added.
    EXPECT_EQ(system.QuadPart, 30'005);
}

// Timers ----------------------------------------------------------------------

class ManualTimer : public ManualTime {
protected:
    // Prepares the timer and its DPC but arms nothing. Each test chooses its own due time and
    // passes dpc_ when it sets the timer.
    ManualTimer() {
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, Probe::onDpc, &probe_);
    }
    // Runs before the members and the base class's clock are destroyed, so a timer that a test
    // leaves pending is off the clock before its storage goes away. Cancelling an idle timer only
    // returns FALSE.
    ~ManualTimer() override { KeCancelTimer(&timer_); }

    std::vector<Ran> log_;
    Probe probe_{"dpc", &log_};
    KTIMER timer_;
    KDPC dpc_;
};

TEST_F(ManualTimer, OneShotTimerSignalsAndRunsItsDpcAtItsDueTime) {
    // The result tells whether the timer was already pending, and a fresh one is not.
    EXPECT_FALSE(KeSetTimer(&timer_, relativeMs(10), &dpc_));

    clock_.advance(9 * kMillisecond);
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer_));

    clock_.advance(1 * kMillisecond);
    ASSERT_EQ(times(log_), (Times{10 * kMillisecond}));
    EXPECT_EQ(log_[0].irql, DISPATCH_LEVEL);
    // A timer made by KeInitializeTimer stays signalled after it expires, so its state can still
    // be read after the DPC has run.
    EXPECT_TRUE(KeReadStateTimer(&timer_));

    // A one-shot timer has no further due time, so another 100 ms add no run and the cancel below
    // finds nothing pending.
    clock_.advance(100 * kMillisecond);
    EXPECT_EQ(log_.size(), 1u);
    EXPECT_FALSE(KeCancelTimer(&timer_));
}

TEST_F(ManualTimer, AbsoluteDueTimeIsMeasuredFromClockStart) {
    clock_.advance(4 * kMillisecond);
    LARGE_INTEGER due{};
    // A positive due time is an absolute time in 100 ns units, while a negative one is relative.
    // Set at 4 ms, this timer must fire at 6; taken as relative it would fire at 4 + 6 = 10. The
    // advance to 14 ms covers both, so the recorded time tells them apart.
    due.QuadPart = 60'000;  // 6 ms
    KeSetTimer(&timer_, due, &dpc_);
    clock_.advance(10 * kMillisecond);
    EXPECT_EQ(times(log_), (Times{6 * kMillisecond}));
}

TEST_F(ManualTimer, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    // The first expiry comes after 5 ms and the later ones 10 ms apart: 5, 15, 25 and 35. The next
    // would be at 45, beyond the 36 ms advanced.
    KeSetTimerEx(&timer_, relativeMs(5), 10, &dpc_);

    clock_.advance(36 * kMillisecond);
    EXPECT_EQ(times(log_), (Times{5 * kMillisecond, 15 * kMillisecond, 25 * kMillisecond, 35 * kMillisecond}));

    // A periodic timer is pending again after each expiry, so this cancel succeeds even though the
    // timer has already fired four times.
    EXPECT_TRUE(KeCancelTimer(&timer_));
    EXPECT_FALSE(KeCancelTimer(&timer_));
    clock_.advance(100 * kMillisecond);
    EXPECT_EQ(log_.size(), 4u);
}

TEST_F(ManualTimer, SettingAPendingTimerAgainReplacesItsDueTime) {
    EXPECT_FALSE(KeSetTimer(&timer_, relativeMs(5), &dpc_));
    // TRUE here means that the earlier setting was still pending and has been replaced. The
    // advance passes 5 ms as well as 20, so a leftover first setting would show up as a second
    // run.
    EXPECT_TRUE(KeSetTimer(&timer_, relativeMs(20), &dpc_));
    clock_.advance(50 * kMillisecond);
    EXPECT_EQ(times(log_), (Times{20 * kMillisecond}));
}

TEST_F(ManualTimer, CancelledTimerNeverFires) {
    KeSetTimer(&timer_, relativeMs(5), &dpc_);
    EXPECT_TRUE(KeCancelTimer(&timer_));
    clock_.advance(50 * kMillisecond);
    EXPECT_TRUE(log_.empty());
    // Cancelling does not signal the timer, so a thread waiting on it would not be released.
    EXPECT_FALSE(KeReadStateTimer(&timer_));
}

// All that the DPC routine needs to set its own timer again, bundled because a DPC gets a single
// context pointer. The pointers are borrowed from the test's locals.
struct Rearming {
    KTIMER* timer;
    KDPC* dpc;
    std::vector<Nanoseconds> fired;
};

TEST_F(ManualTime, TimerRescheduledFromItsOwnDpcFiresAgain) {
    KTIMER timer;
    KDPC dpc;
    Rearming state{&timer, &dpc, {}};
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto& s = *static_cast<Rearming*>(context);
            s.fired.push_back(km::clock().now());
            // The new due time is relative to the moment the DPC runs, so the runs fall at 10, 15
            // and 20 ms, all inside one advance. At the third run the list holds three entries and
            // the timer is left alone, so nothing is pending when the locals go away.
            if (s.fired.size() < 3) KeSetTimer(s.timer, relativeMs(5), s.dpc);
        },
        &state);

    KeSetTimer(&timer, relativeMs(10), &dpc);
    clock_.advance(100 * kMillisecond);

    EXPECT_EQ(state.fired, (Times{10 * kMillisecond, 15 * kMillisecond, 20 * kMillisecond}));
}

struct TimerWaitCase {
    const char* name;
    TIMER_TYPE type;
    // Result of the second zero-timeout wait after expiry. A notification timer stays signalled
    // and succeeds again; a synchronization timer was used up by the first wait and times out.
    NTSTATUS secondPoll;
};

class TimerKind : public ManualTime, public ::testing::WithParamInterface<TimerWaitCase> {};

TEST_P(TimerKind, ExpiredTimerSatisfiesWaitsAsItsTypePromises) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, GetParam().type);
    // No DPC is passed, because only the timer's own signal state matters here.
    KeSetTimer(&timer, relativeMs(1), nullptr);
    EXPECT_EQ(kmtest::poll(&timer), STATUS_TIMEOUT);

    clock_.advance(1 * kMillisecond);
    EXPECT_EQ(kmtest::poll(&timer), STATUS_SUCCESS);
    EXPECT_EQ(kmtest::poll(&timer), GetParam().secondPoll);

    // Setting it again unsignals it until the new due time.
    KeSetTimer(&timer, relativeMs(1), nullptr);
    EXPECT_EQ(kmtest::poll(&timer), STATUS_TIMEOUT);
    // The timer is still pending from the second setting and is a local, so it must be off the
    // clock before the test returns.
    KeCancelTimer(&timer);
}

INSTANTIATE_TEST_SUITE_P(Types, TimerKind,
                         ::testing::Values(TimerWaitCase{"Notification", NotificationTimer, STATUS_SUCCESS},
                                           TimerWaitCase{"Synchronization", SynchronizationTimer, STATUS_TIMEOUT}),
                         velmo::testing::CaseName());

// Waits against the manual clock --------------------------------------------------

struct TimedWaitCase {
    const char* name;
    // A plain function pointer, so the lambdas used as cases cannot capture and get the event and
    // timer as arguments.
    NTSTATUS (*wait)(KEVENT& never, KTIMER& timer);  // waits 10 ms of clock time in some way
    NTSTATUS expected;
    bool usesTimer;  // only then is the timer armed: its expiry wakes every waiter
};

class TimedWait : public ManualTime, public ::testing::WithParamInterface<TimedWaitCase> {};

TEST_P(TimedWait, EndsOnlyWhenTheManualClockReachesItsDeadline) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KTIMER timer;
    KeInitializeTimer(&timer);
    if (GetParam().usesTimer) KeSetTimer(&timer, relativeMs(10), nullptr);

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // Status and end time are plain variables written by the waiter. The test reads them only
    // after join, which makes the writes visible.
    NTSTATUS status = STATUS_PENDING;
    Nanoseconds endedAt = -1;
    std::thread waiter([&] {
        // Raised before the wait begins, so it proves only that the thread is running. The settle
        // call in the test leaves real time for it to get into the wait.
        started = true;
        status = GetParam().wait(never, timer);
        endedAt = km::clock().now();
        done = true;
    });
    ASSERT_TRUE(kmtest::eventually([&] { return started.load(); }));
    kmtest::settle();
    EXPECT_FALSE(done) << "real time passing must not end the wait";

    // Time moves up to the deadline a millisecond at a time; past it the
    // waiter ends, however late the machine schedules it.
    while (clock_.now() < 10 * kMillisecond) {
        // Small steps with a yield between them give the waiter a chance to run before the
        // deadline. A wait that ended early would then record a time below 10 ms and fail the
        // check on endedAt.
        clock_.advance(km::kMillisecond);
        std::this_thread::yield();
    }
    EXPECT_TRUE(kmtest::eventually([&] { return done.load(); })) << "the wait never ended";
    waiter.join();
    EXPECT_EQ(status, GetParam().expected);
    EXPECT_GE(endedAt, 10 * kMillisecond);
    KeCancelTimer(&timer);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TimedWait,
    ::testing::Values(TimedWaitCase{"EventWithRelativeTimeout",
                                    [](KEVENT& never, KTIMER&) { return kmtest::waitMs(&never, 10); }, STATUS_TIMEOUT,
                                    false},
                      TimedWaitCase{"EventWithAbsoluteTimeout",
                                    [](KEVENT& never, KTIMER&) {
                                        LARGE_INTEGER at{};
                                        // 100,000 units of 100 ns are 10 ms. The clock starts at
                                        // zero, so this absolute time is the same deadline as in
                                        // the relative cases.
                                        at.QuadPart = 100'000;
                                        return KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &at);
                                    },
                                    STATUS_TIMEOUT, false},
                      TimedWaitCase{"DelayExecution",
                                    [](KEVENT&, KTIMER&) {
                                        LARGE_INTEGER interval = relativeMs(10);
                                        // For a delay, the interval running out is the normal
                                        // outcome, so it reports success where a timed wait
                                        // reports a timeout.
                                        return KeDelayExecutionThread(KernelMode, FALSE, &interval);
                                    },
                                    STATUS_SUCCESS, false}),
    velmo::testing::CaseName());

// Only the clock's events can end such a wait, so time passes for the waiter.
TEST_F(ManualTime, WaitWithoutTimeoutLetsTimePassUntilItsTimerFires) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relativeMs(10), nullptr);
    // Nobody calls advance here. The waiting thread itself lets the clock move to the timer's due
    // time, and exactly that far.
    EXPECT_EQ(kmtest::waitForever(&timer), STATUS_SUCCESS);
    EXPECT_EQ(clock_.now(), 10 * kMillisecond);
}

TEST_F(ManualTime, SignalEndsATimedWaitWithoutTimeMoving) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] { status = kmtest::waitMs(&event, 10); });
    kmtest::settle();
    // It does not matter if the waiter has not blocked yet: a synchronization event stays
    // signalled until one wait takes it, so the signal cannot be lost.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(clock_.now(), 0);
}

// Participants --------------------------------------------------------------------

// Spins until `done()`; for helper threads, where a failed handshake shows up
// as the main thread's own check failing.
template <typename Predicate>
void awaitOnHelper(Predicate done) {
    (void)kmtest::eventually(done);
}

// Two participants: the second sets an event the first waits for, then waits
// itself for a timer. The first is held back after it wakes, at work rather
// than in a wait: however late it was scheduled, the second's wait must not
// have let time pass before it ran, nor while it works.
TEST_F(ManualTime, SignalledParticipantCountsAsRunningBeforeItIsScheduled) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KTIMER later;
    KeInitializeTimer(&later);
    // Due at 1 ms, and the only thing in this test that time could move towards. A clock still at
    // zero therefore means that nobody let time pass.
    KeSetTimer(&later, relativeMs(1), nullptr);

    std::atomic<bool> secondJoined{false};
    std::atomic<bool> woken{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> secondDone{false};
    Nanoseconds wokenAt = -1;
    Nanoseconds secondEndedAt = -1;
    std::thread first([&] {
        // Waits for the second participant to join first. Otherwise this thread could block on the
        // event as the only participant, with no one at work to hold the clock at zero.
        awaitOnHelper([&] { return secondJoined.load(); });
        km::ManualClock::Participant taking(clock_);
        kmtest::waitForever(&go);
        wokenAt = clock_.now();
        // Set after wokenAt, so that once the main thread sees the flag it can read the plain
        // variable before joining.
        woken = true;
        // Spins on an atomic instead of waiting on a kernel object, so the clock still counts this
        // participant as at work. Leaving the lambda ends the participation, and only then may
        // time pass for the second.
        awaitOnHelper([&] { return letGo.load(); });
    });
    std::thread second([&] {
        km::ManualClock::Participant taking(clock_);
        secondJoined = true;
        // The signal must reach a thread that is already blocked, since the test is about the gap
        // between being signalled and being scheduled.
        awaitOnHelper([&] { return km::threadsWaitingOn(&go) == 1; });
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        // From here the second participant waits, and the clock must stay at zero only because the
        // first counts as running.
        kmtest::waitForever(&later);
        secondEndedAt = clock_.now();
        secondDone = true;
    });

    EXPECT_TRUE(kmtest::eventually([&] { return woken.load(); })) << "the first participant never woke";
    // Leaves real time for a wrong advance to happen before the clock is checked.
    kmtest::settle();
    EXPECT_EQ(wokenAt, 0) << "time passed between the signal and the woken participant running";
    EXPECT_EQ(clock_.now(), 0) << "time passed while a participant was at work";
    EXPECT_FALSE(secondDone);
    letGo = true;
    first.join();
    second.join();
    EXPECT_EQ(secondEndedAt, kMillisecond) << "once the first is gone, time passes for the second";
}

// Two participants wait for one signal of a synchronization event: one takes
// it, the other finds it taken and must count as waiting again, and however
// its wait ends the clock's counts come out even.
struct StolenSignalCase {
    const char* name;
    // Zero selects the wait without a timeout, because a timeout of zero would be a poll that
    // returns at once.
    LONGLONG timeoutMs;  // 0: no timeout
    bool endsBySignal;   // else by the timeout, as the test moves time
};

class StolenSignal : public ManualTime, public ::testing::WithParamInterface<StolenSignalCase> {};

TEST_P(StolenSignal, LoserWaitsAgainAndTheCountsComeOutEven) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> ended{0};
    std::atomic<int> succeeded{0};
    auto waiter = [&] {
        // Created before the wait and destroyed after the counters are raised, so a thread can be
        // counted in `ended` and still be a participant for a moment.
        km::ManualClock::Participant taking(clock_);
        const NTSTATUS status =
            GetParam().timeoutMs ? kmtest::waitMs(&event, GetParam().timeoutMs) : kmtest::waitForever(&event);
        if (status == STATUS_SUCCESS) ++succeeded;
        ++ended;
    };
    std::thread one(waiter);
    std::thread other(waiter);
    // Both threads must be blocked before the single signal is sent; otherwise they would not
    // compete for it.
    ASSERT_TRUE(kmtest::eventually([&] { return km::threadsWaitingOn(&event) == 2; }));

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(kmtest::eventually([&] { return ended.load() == 1; }));
    // Once the winner has left, the loser is the only participant and must count as waiting. It is
    // polled because the winner's participation ends slightly after `ended` is raised.
    EXPECT_TRUE(kmtest::eventually([&] { return clock_.participantsAllWait(); }))
        << "the participant that lost the signal does not count as waiting";

    if (GetParam().endsBySignal)
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    else
        clock_.advance(GetParam().timeoutMs * kMillisecond);
    one.join();
    other.join();
    // The first signal gives one success. The loser adds a second if another signal ends its wait,
    // and none if the advance makes it time out.
    EXPECT_EQ(succeeded.load(), GetParam().endsBySignal ? 2 : 1);
    EXPECT_TRUE(clock_.mayPassTime()) << "a wait left the clock's counts uneven";
    // With no participants left the answer is false: an empty set does not count as all waiting.
    EXPECT_FALSE(clock_.participantsAllWait());
}

// The cases cover an untimed wait, a timed wait ended before its deadline and one that runs into
// it, so each way out of a wait has to balance the counts.
INSTANTIATE_TEST_SUITE_P(Endings, StolenSignal,
                         ::testing::Values(StolenSignalCase{"WithoutTimeoutBySignal", 0, true},
                                           StolenSignalCase{"TimedBySignal", 10, true},
                                           StolenSignalCase{"TimedByTimeout", 10, false}),
                         velmo::testing::CaseName());

// DPCs --------------------------------------------------------------------------

class Dpcs : public ::testing::Test {
protected:
    // Installs no clock of its own, so the tests below compare names and levels from the log but
    // not times.
    Dpcs() {
        KeInitializeDpc(&first_, Probe::onDpc, &firstProbe_);
        KeInitializeDpc(&second_, Probe::onDpc, &secondProbe_);
    }

    std::vector<Ran> log_;
    Probe firstProbe_{"first", &log_};
    Probe secondProbe_{"second", &log_};
    KDPC first_;
    KDPC second_;
};

TEST_F(Dpcs, DpcQueuedBelowDispatchLevelRunsAtOnceAtDispatchLevel) {
    // At PASSIVE_LEVEL nothing holds the DPC back, so it has run by the time this call returns and
    // the log can be read at once.
    EXPECT_TRUE(KeInsertQueueDpc(&first_, nullptr, nullptr));
    ASSERT_EQ(names(log_), (Names{"first"}));
    EXPECT_EQ(log_[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // It ran, so it may be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&first_, nullptr, nullptr));
    EXPECT_EQ(log_.size(), 2u);
}

TEST_F(Dpcs, DpcQueuedAtDispatchLevelRunsWhenLevelDropsInQueueOrder) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Taking the lock raises the level to DISPATCH_LEVEL, which keeps DPCs queued until the
    // release restores the old level.
    KeAcquireSpinLock(&lock, &old);
    // Queued in the reverse of their names, so the expected order can only come from the queue.
    EXPECT_TRUE(KeInsertQueueDpc(&second_, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&first_, nullptr, nullptr));
    // A DPC can be in the queue once. The repeated insert is refused and adds no second run.
    EXPECT_FALSE(KeInsertQueueDpc(&second_, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(log_.empty());
    KeReleaseSpinLock(&lock, old);

    EXPECT_EQ(names(log_), (Names{"second", "first"}));
    for (const Ran& run : log_) EXPECT_EQ(run.irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Dpcs, DpcQueuedAtDispatchLevelStaysQueuedUntilTheLevelIsBelowDispatch) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL dispatch;
    KeRaiseIrql(HIGH_LEVEL, &dispatch);
    // Queued two raises up. Lowering to DISPATCH_LEVEL is not enough, since DPCs need a level
    // below it, so only the second lowering runs this one.
    KeInsertQueueDpc(&first_, nullptr, nullptr);
    KeLowerIrql(dispatch);
    EXPECT_TRUE(log_.empty()) << "still at DISPATCH_LEVEL";
    KeLowerIrql(old);
    EXPECT_EQ(names(log_), (Names{"first"}));
}

TEST_F(Dpcs, DpcRunsWithTheArgumentsItWasQueuedWith) {
    struct Seen {
        PVOID context, a, b;
    } seen{};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID a, PVOID b) {
            *static_cast<Seen*>(context) = {context, a, b};
        },
        &seen);
    int one = 1;
    int two = 2;
    KeInsertQueueDpc(&dpc, &one, &two);
    EXPECT_EQ(seen.context, &seen);
    EXPECT_EQ(seen.a, &one);
    EXPECT_EQ(seen.b, &two);
}

TEST_F(Dpcs, RemovedDpcNeverRuns) {
    {
        // Holds DISPATCH_LEVEL until the end of the block, which leaves time to remove a queued
        // DPC. Whatever is still queued runs when the level drops there.
        km::AtDispatchLevel raised;
        KeInsertQueueDpc(&first_, nullptr, nullptr);
        KeInsertQueueDpc(&second_, nullptr, nullptr);
        EXPECT_TRUE(KeRemoveQueueDpc(&first_));
        EXPECT_FALSE(KeRemoveQueueDpc(&first_));
    }
    EXPECT_EQ(names(log_), (Names{"second"}));
    // This one has run and so left the queue, which gives the same answer as a DPC that was
    // already removed.
    EXPECT_FALSE(KeRemoveQueueDpc(&second_));
    // Removed, so it may be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&first_, nullptr, nullptr));
}

TEST_F(Dpcs, DpcQueuedFromADpcRunsAfterIt) {
    struct Chain {
        std::vector<Ran>* log;
        KDPC* next;
    } chain{&log_, &second_};
    KDPC starter;
    KeInitializeDpc(
        &starter,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto& c = *static_cast<Chain*>(context);
            // Queues the next DPC before logging itself. If that DPC ran nested inside this call,
            // "second" would come ahead of "starter" in the log.
            KeInsertQueueDpc(c.next, nullptr, nullptr);
            // The time is a placeholder, as this test compares only names.
            c.log->push_back({"starter", 0, KeGetCurrentIrql()});
        },
        &chain);
    KeInsertQueueDpc(&starter, nullptr, nullptr);
    EXPECT_EQ(names(log_), (Names{"starter", "second"}));
}

// Real clock ----------------------------------------------------------------------

TEST(RealTime, TimerFiresItsDpcAtDispatchLevelOnTheClockThread) {
    km::RealClock real;
    km::ClockScope scope(real);
    struct Fired {
        KEVENT event;
        // Starts at PASSIVE_LEVEL, so a routine that failed to store its level would not pass the
        // check by accident.
        std::atomic<KIRQL> irql{PASSIVE_LEVEL};
        std::atomic<std::thread::id> thread;
    } fired;
    KeInitializeEvent(&fired.event, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto& f = *static_cast<Fired*>(context);
            f.irql = KeGetCurrentIrql();
            f.thread = std::this_thread::get_id();
            // Signalled last, so the level and the thread id are already stored when the waiting
            // test wakes.
            KeSetEvent(&f.event, IO_NO_INCREMENT, FALSE);
        },
        &fired);

    KeSetTimer(&timer, relativeMs(2), &dpc);
    // The ten seconds are only an upper bound for a slow machine. The wait ends as soon as the DPC
    // sets the event, normally after about 2 ms.
    ASSERT_EQ(kmtest::waitMs(&fired.event, 10'000), STATUS_SUCCESS);
    EXPECT_EQ(fired.irql.load(), DISPATCH_LEVEL);
    EXPECT_NE(fired.thread.load(), std::this_thread::get_id());
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_GE(real.now(), 2 * kMillisecond);
}

TEST(RealTime, TimedWaitOnAnUnsignalledEventTimesOut) {
    km::RealClock real;
    km::ClockScope scope(real);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_EQ(kmtest::waitMs(&never, 2), STATUS_TIMEOUT);
    // Real time may overshoot by any amount, so only the lower bound can be checked.
    EXPECT_GE(real.now(), 2 * kMillisecond);
}

}  // namespace
