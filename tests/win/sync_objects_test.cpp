// Events, waits and threads of user mode, and what a thread's priority got.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "platform/km/object.h"
#include "platform/win/thread_priority.h"
#include "platform/win/windows.h"

namespace velmo::testing {
namespace {

// The kernel event behind a handle, for asking who waits on it.
PVOID eventObject(HANDLE event) {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);  // the handle keeps it alive
    return object;
}

// Polls until the predicate holds or ten seconds of real time have gone. The limit is read from
// the standard steady clock, so a test that installs a ManualClock cannot freeze it. The predicate
// is asked before the time is checked, so a condition already met returns at once.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// Each row makes an event, signals it or not, then waits twice. The second wait tells the two
// kinds apart: in "auto, set" the first wait returns WAIT_OBJECT_0 and takes the signal, so the
// second gives WAIT_TIMEOUT, while a manual event answers WAIT_OBJECT_0 both times.
TEST(Event, ManualResetStaysSignalledAutoResetServesOneWait) {
    struct Case {
        const char* what;
        BOOL manualReset;
        BOOL initialState;
        // Kept apart from initialState so that a signal from SetEvent and one given at creation
        // are both shown to behave the same.
        bool setIt;
        DWORD firstWait;
        DWORD secondWait;
    };
    constexpr Case kCases[] = {
        {"manual, set", TRUE, FALSE, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"auto, set", FALSE, FALSE, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"manual, signalled at creation", TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"auto, signalled at creation", FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"manual, never set", TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"auto, never set", FALSE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        HANDLE event = CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(event, nullptr);
        if (c.setIt) {
            ASSERT_TRUE(SetEvent(event));
        }
        // A timeout of 0 only polls, so a row that expects WAIT_TIMEOUT costs no time and cannot
        // hang the test.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        // The manual rows that were signalled still are at this point, so the reset has something
        // to clear; for the others it must succeed on an event that is already unsignalled.
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "reset";
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST(Event, SetFromAnotherThreadEndsAnEndlessWait) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Starts as WAIT_FAILED, so WAIT_OBJECT_0 at the end can only have come from the wait itself.
    std::atomic<DWORD> waited{WAIT_FAILED};
    std::thread waiter([&] { waited = WaitForSingleObject(event, INFINITE); });
    // The event is set only once the kernel counts a waiter on it. Setting it earlier could let
    // the wait find the signal already there, and waking a blocked thread would go untested.
    ASSERT_TRUE(eventually([&] { return km::threadsWaitingOn(eventObject(event)) == 1; }));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the wait took the signal";
    CloseHandle(event);
}

TEST(Event, ATimedWaitEndsWhenItsTimeHasPassedOnTheClock) {
    // Time moves here only by advance(), so the 50 ms timeout is tested to the millisecond without
    // sleeping. The scope is in place before the waiter starts, since the wait has to be measured
    // on this clock from its beginning.
    km::ManualClock clock;
    const km::ClockScope scope(clock);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> waited{WAIT_FAILED};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waited = WaitForSingleObject(event, 50);
        done = true;
    });
    // The clock must not move before the wait has begun: 49 ms advanced too early would not count
    // towards its timeout, and the last advance would then leave it blocked and join() hanging.
    ASSERT_TRUE(eventually([&] { return km::threadsWaitingOn(eventObject(event)) == 1; }));
    clock.advance(49 * km::kMillisecond);
    EXPECT_FALSE(done.load()) << "49 of 50 ms have passed";
    // 49 + 1 = 50 ms, exactly the timeout, so the wait has to end when the time is reached and not
    // only once it is exceeded.
    clock.advance(km::kMillisecond);
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Event, CallsOnWhatIsNoEventFail) {
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Three ways of not being an event: a handle once valid, no handle at all, and a live object
    // of another type. The last shows that the type is checked and not just whether the handle is
    // known.
    for (HANDLE handle : {closed, static_cast<HANDLE>(nullptr), GetCurrentThread()}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Only the closed handle is tried here, because a thread can be waited on even though it
    // cannot be set.
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(closed)) << "closed twice";
    // Events with a name are refused outright, with null and an error, rather than made as if they
    // had none.
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Shared by a test and the thread it starts. The thread holds a bare pointer to it, so a test has
// to keep its Gate alive until the thread is past its wait. The counter is atomic because the
// thread writes it while the test polls.
struct Gate {
    HANDLE release = nullptr;
    std::atomic<int> ran{0};
};

// Counts itself before it blocks, so ran == 1 tells the test that the routine is running and not
// merely that a thread was made. The return value 42 is neither 0 nor STILL_ACTIVE, so it is
// recognisable as the exit code.
DWORD WINAPI waitForRelease(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    gate->ran.fetch_add(1);
    WaitForSingleObject(gate->release, INFINITE);
    return 42;
}

TEST(Thread, RunsItsRoutineAndIsSignalledWhenItEnds) {
    Gate gate;
    gate.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, waitForRelease, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // Without this the checks below could pass on a thread that had not yet reached its routine.
    ASSERT_TRUE(eventually([&] { return gate.ran.load() == 1; }));
    DWORD code = 0;
    // The gate holds the thread inside its routine, so STILL_ACTIVE and the timeout below do not
    // depend on scheduling.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(gate.release);
    // The exit code is read only after this wait, as the thread may still be returning when
    // SetEvent comes back.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    CloseHandle(gate.release);
}

TEST(Thread, RunsOnAfterItsHandleIsClosed) {
    Gate gate;
    gate.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, waitForRelease, &gate, 0, nullptr);
    // The only handle goes at once, perhaps before the routine has started; the thread has to run
    // regardless.
    ASSERT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(eventually([&] { return gate.ran.load() == 1; }));
    // Counted while the thread is held at the gate, so its object is included. The event's handle
    // is closed only after the check, which leaves the thread's object as the single one expected
    // to go.
    const size_t objects = km::ob::liveObjects();
    SetEvent(gate.release);
    EXPECT_TRUE(eventually([&] { return km::ob::liveObjects() == objects - 1; })) << "its object goes as it ends";
    CloseHandle(gate.release);
}

// Filled in by measureStack; bytes stays 0 if the attributes cannot be read, and that fails the
// lower bounds in the test.
struct StackProbe {
    size_t bytes = 0;
};

// Asks the running thread for its real attributes, so the result is the stack it got and not the
// size that was requested. pthread_getattr_np fills in the attribute object, which then has to be
// destroyed, hence only on success.
DWORD WINAPI measureStack(LPVOID parameter) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &static_cast<StackProbe*>(parameter)->bytes);
        pthread_attr_destroy(&attributes);
    }
    return 0;
}

// Runs measureStack on a thread made with the given size and flags. The wait is needed twice over:
// the probe lives in this frame, and its plain size_t may be read only once the thread has ended.
size_t stackOf(SIZE_T stackSize, DWORD flags) {
    StackProbe probe;
    HANDLE thread = CreateThread(nullptr, stackSize, measureStack, &probe, flags, nullptr);
    EXPECT_NE(thread, nullptr);
    if (!thread) return 0;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return probe.bytes;
}

TEST(Thread, AStackSizeIsWhatItCommitsNotASmallerStack) {
    // Size 0 asks for the default. It serves as the yardstick for the 4096-byte case, so no exact
    // default is fixed here, only that it is at least 1 MiB.
    const size_t standard = stackOf(0, 0);
    EXPECT_GE(standard, size_t(1) << 20);
    EXPECT_EQ(stackOf(4096, 0), standard) << "4096 bytes committed, the stack as large as ever";
    EXPECT_GE(stackOf(4096, STACK_SIZE_PARAM_IS_A_RESERVATION), size_t(PTHREAD_STACK_MIN))
        << "a reservation is raised to the least a thread can have";
    // 2 << 20 is 2097152 bytes. With the flag the size is the stack itself, so a large request has
    // to be met and not replaced by the default.
    EXPECT_GE(stackOf(2 << 20, STACK_SIZE_PARAM_IS_A_RESERVATION), size_t(2) << 20);
    // Both refusals come before any thread runs, which is why a null parameter does no harm to
    // measureStack here.
    EXPECT_EQ(CreateThread(nullptr, 0, measureStack, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Scheduling calls that grant what a case allows and count what was asked.
struct Grants {
    // What the scripted calls answer: realTimeAt20 for a request at km::kRealTimePriority,
    // realTimeAtLimit for any other real-time priority, limit as the reported ceiling, and nice
    // for any nice value but 0.
    bool realTimeAt20 = false;
    int limit = 0;
    bool realTimeAtLimit = false;
    bool nice = false;
};
// The lambdas below capture nothing, so they reach the script and the counters through these
// globals. The fixture does not reset them: a test sets grants itself, and zeroes a counter before
// relying on it.
Grants grants;
int normalCalls = 0;
int niceResets = 0;

const win::ThreadSchedulingCalls kScriptedCalls{
    [](pthread_t, int priority) {
        return priority == km::kRealTimePriority ? grants.realTimeAt20 : grants.realTimeAtLimit;
    },
    [](pthread_t) {
        ++normalCalls;
        return true;
    },
    [](pid_t, int nice) {
        // Nice 0 is the way back to normal, so it is granted and counted whatever the case allows.
        // Only a real change of nice depends on grants.nice.
        if (nice == 0) {
            ++niceResets;
            return true;
        }
        return grants.nice;
    },
    [] { return grants.limit; },
};

// Holds one thread at a gate, so there is a live thread whose priority can be set and read, and
// puts the scripted scheduling calls in place of the system's for as long as the test runs.
class ThreadPriority : public ::testing::Test {
protected:
    ThreadPriority() {
        win::useThreadSchedulingCalls(&kScriptedCalls);
        gate_.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, waitForRelease, &gate_, 0, nullptr);
    }
    // The order matters: the thread is released and waited for before gate_ goes away, since
    // waitForRelease uses it, and the scripted calls are taken out only when the thread has ended.
    ~ThreadPriority() override {
        SetEvent(gate_.release);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(gate_.release);
        win::useThreadSchedulingCalls(nullptr);
    }
    km::ThreadPriority granted() {
        // A value no case expects, so an answer that was never written shows up as a mismatch and
        // not as a plausible Normal, 0.
        km::ThreadPriority got{km::PriorityKind::Normal, -99};
        EXPECT_TRUE(win::grantedThreadPriority(thread_, &got));
        return got;
    }
    Gate gate_;
    HANDLE thread_ = nullptr;
};

TEST_F(ThreadPriority, TimeCriticalTakesTheBestTheSystemAllows) {
    struct Case {
        const char* what;
        Grants grants;
        km::ThreadPriority want;
    };
    // The rows go from the best grant to none. In the second, kRealTimePriority is refused but the
    // limit is 10 and a request there is granted, which gives {RealTime, 10}. In the third the
    // limit is 0, so what remains is the raise to kRaisedNice.
    const Case kCases[] = {
        {"real-time allowed", {true, 0, false, true}, {km::PriorityKind::RealTime, km::kRealTimePriority}},
        {"real-time up to a limit of 10", {false, 10, true, true}, {km::PriorityKind::RealTime, 10}},
        {"a raise only", {false, 0, false, true}, {km::PriorityKind::Raised, km::kRaisedNice}},
        {"nothing", {false, 0, false, false}, {km::PriorityKind::Normal, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        grants = c.grants;
        ASSERT_TRUE(SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL)) << "a refusal is no failure";
        // The level reads back as it was asked for, even in the row where nothing was granted;
        // what the system really gave is seen through granted().
        EXPECT_EQ(GetThreadPriority(thread_), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(granted(), c.want) << km::describe(granted());
        // Also returns the thread to its starting state, so that one row's grant cannot carry over
        // into the next.
        ASSERT_TRUE(SetThreadPriority(thread_, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(granted(), (km::ThreadPriority{km::PriorityKind::Normal, 0}));
    }
}

TEST_F(ThreadPriority, BackToNormalUndoesWhatWasGranted) {
    grants = {true, 0, false, true};
    // Zeroed before the raise, so the count of 1 covers both calls: going up must not ask for
    // normal scheduling, and going back must ask exactly once.
    normalCalls = 0;
    SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    SetThreadPriority(thread_, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(normalCalls, 1) << "real-time scheduling undone";
    // The script changes only while the thread is back at normal. With real-time refused, the
    // raise goes through nice, so its undoing is counted in niceResets and not in normalCalls.
    grants = {false, 0, false, true};
    niceResets = 0;
    SetThreadPriority(thread_, THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(granted().kind, km::PriorityKind::Raised);
    SetThreadPriority(thread_, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(niceResets, 1) << "the raise undone";
}

TEST_F(ThreadPriority, ALevelNotListedOrNoThreadFails) {
    EXPECT_FALSE(SetThreadPriority(thread_, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refused level leaves the earlier one in place, here the normal level of a new thread.
    EXPECT_EQ(GetThreadPriority(thread_), THREAD_PRIORITY_NORMAL);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The getter has no separate success flag, so failure is told by this reserved value.
    EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
    km::ThreadPriority got;
    EXPECT_FALSE(win::grantedThreadPriority(event, &got));
    CloseHandle(event);
}

// Uses the real scheduling calls. What a host grants depends on its limits and privileges, so the
// expected value is probed on the same machine and not written down.
TEST(ThreadPriorityOnTheSystem, TimeCriticalGetsWhatTheHostsThreadsWouldGet) {
    Gate gate;
    gate.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, waitForRelease, &gate, 0, nullptr);
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    km::ThreadPriority got;
    ASSERT_TRUE(win::grantedThreadPriority(thread, &got));
    EXPECT_EQ(got, km::probePriority(km::systemSchedulingCalls())) << km::describe(got);
    SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
    SetEvent(gate.release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(gate.release);
}

TEST(MultimediaTime, CapabilitiesAndPeriodsAreChecked) {
    TIMECAPS caps{};
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_GE(caps.wPeriodMax, caps.wPeriodMin);
    // One byte short is enough to be refused, so the size is compared and not ignored.
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps - 1), TIMERR_STRUCT);
    EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_STRUCT);

    // The two values just outside the range: 0 lies below the minimum of 1, and wPeriodMax + 1
    // above the maximum.
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(caps.wPeriodMax + 1), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(7), TIMERR_NOCANDO) << "never begun";
    // Requests for a period are counted: two begins allow two ends, and the third end fails.
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO) << "ended once more than begun";
}

TEST(MultimediaTime, CountsMillisecondsOfTheClock) {
    km::ManualClock clock;
    const km::ClockScope scope(clock);
    // Only differences from this start are checked. They are unsigned, so they hold even if the
    // millisecond count wraps around between two readings.
    const DWORD start = timeGetTime();
    // Part milliseconds are dropped, not rounded: 999 microseconds count as 0, one more makes 1,
    // and 1500 ms on top make 1501.
    clock.advance(999 * km::kMicrosecond);
    EXPECT_EQ(timeGetTime() - start, 0u);
    clock.advance(km::kMicrosecond);
    EXPECT_EQ(timeGetTime() - start, 1u);
    clock.advance(1500 * km::kMillisecond);
    EXPECT_EQ(timeGetTime() - start, 1501u);
}

TEST(CharLower, FoldsAsciiLettersInPlace) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The last row holds the neighbours of the letter range: '@' comes just before 'A' and '['
    // just after 'Z', and both must stay. The byte 0xC4 is outside ASCII and stays as well.
    constexpr Case kCases[] = {
        {"C:\\Program Files\\VELMO\\VelmoAsio.DLL", "c:\\program files\\velmo\\velmoasio.dll"},
        {"/opt/velmo/lib/velmoasio.dll", "/opt/velmo/lib/velmoasio.dll"},
        {"", ""},
        {"[@Z\xC4]", "[@z\xC4]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // A writable copy, since the text is changed in place and a string literal must not be
        // written to.
        char text[64];
        std::strcpy(text, c.text);
        EXPECT_EQ(CharLowerA(text), text);
        EXPECT_STREQ(text, c.want);
    }
    // The argument may also be a single character in place of a pointer; the folded character then
    // comes back the same way, and one that is no letter comes back unchanged.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerA(reinterpret_cast<LPSTR>(uintptr_t('Q')))), uintptr_t('q'));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerA(reinterpret_cast<LPSTR>(uintptr_t('7')))), uintptr_t('7'));
}

TEST(CodePage, WideTextBecomesAsciiAndBack) {
    const char16_t* kClassId = u"{837470CC-78F3-4140-9096-0A55F2035116}";
    char narrow[100];
    // The class id has 38 characters, and a length of -1 includes the terminator, hence 39. With a
    // size of 0 nothing is written and only the need is reported.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kClassId, -1, nullptr, 0, nullptr, nullptr), 39) << "the size needed";
    // Starts as TRUE so that FALSE afterwards proves the call wrote it.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, kClassId, -1, narrow, sizeof narrow, nullptr, &usedDefault), 39);
    EXPECT_STREQ(narrow, "{837470CC-78F3-4140-9096-0A55F2035116}");
    EXPECT_FALSE(usedDefault);
    // 38 bytes would hold the text but not its terminator, so the call fails rather than leave an
    // unterminated string.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kClassId, -1, narrow, 38, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // An explicit length of 3 converts just those characters and adds no terminator, so the result
    // is compared by length. The middle one has no ASCII form, becomes '?' and sets usedDefault.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"A\u00e9B", 3, narrow, sizeof narrow, nullptr, &usedDefault), 3);
    EXPECT_EQ(std::string(narrow, 3), "A?B");
    EXPECT_TRUE(usedDefault);

    char16_t wide[8];
    // Five letters and the terminator, which -1 includes, make 6.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "VELMO", -1, wide, 8), 6);
    EXPECT_EQ(std::u16string(wide), u"VELMO");
    EXPECT_EQ(MultiByteToWideChar(7, 0, "VELMO", -1, wide, 8), 0) << "an unknown code page";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace velmo::testing
