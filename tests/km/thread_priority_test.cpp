// What the completion threads are granted, for each thing a system may
// refuse: real-time first, then real-time within the user's limit, then a
// raised nice value, else nothing - and the probing thread always left as
// it was.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/km/thread_priority.h"

namespace {

using km::PriorityKind;
using km::ThreadPriority;

// A thread's scheduling as the fake system keeps it, and what it allows.
struct FakeSystem {
    int maximumRealTime = 0;  // 0: no real-time at all
    int limit = 0;            // RLIMIT_RTPRIO
    int lowestNice = 0;       // the lowest nice value it lets the thread take
    int realTime = 0;         // the thread's real-time priority, 0 when normal
    int nice = 0;
    int tries = 0;  // refused and granted calls that change the thread
};
FakeSystem fake;

const km::SchedulingCalls kFakeCalls{
    [](int priority) {
        ++fake.tries;
        if (priority > fake.maximumRealTime) return false;
        fake.realTime = priority;
        return true;
    },
    [] {
        fake.realTime = 0;
        return true;
    },
    [](int nice) {
        ++fake.tries;
        if (nice < fake.lowestNice && nice < fake.nice) return false;
        fake.nice = nice;
        return true;
    },
    [] { return fake.nice; },
    [] { return fake.limit; },
};

struct ProbeCase {
    const char* name;
    FakeSystem system;
    ThreadPriority expected;
};

TEST(ThreadPriority, TakesTheBestTheSystemAllowsAndLeavesTheProbingThreadAsItWas) {
    const ProbeCase cases[] = {
        {"root", {.maximumRealTime = 99, .limit = 0}, {PriorityKind::RealTime, km::kRealTimePriority}},
        {"user allowed more than ours", {.maximumRealTime = 95, .limit = 95}, {PriorityKind::RealTime, 20}},
        {"user allowed less than ours", {.maximumRealTime = 10, .limit = 10}, {PriorityKind::RealTime, 10}},
        {"limit without the scheduler",
         {.maximumRealTime = 0, .limit = 10, .lowestNice = -20},
         {PriorityKind::Raised, km::kRaisedNice}},
        {"unlimited limit", {.maximumRealTime = 0, .limit = INT_MAX, .lowestNice = 0}, {PriorityKind::Normal, 0}},
        {"nice only", {.maximumRealTime = 0, .limit = 0, .lowestNice = -10}, {PriorityKind::Raised, -10}},
        {"nice, but not far enough", {.maximumRealTime = 0, .limit = 0, .lowestNice = -5}, {PriorityKind::Normal, 0}},
        {"already nicer than raised",
         {.maximumRealTime = 0, .limit = 0, .lowestNice = -20, .nice = -15},
         {PriorityKind::Normal, 0}},
        {"nothing", {}, {PriorityKind::Normal, 0}},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake = c.system;
        const int niceBefore = fake.nice;
        EXPECT_EQ(km::probePriority(kFakeCalls), c.expected);
        EXPECT_EQ(fake.realTime, 0) << "the probing thread stays off the real-time scheduler";
        EXPECT_EQ(fake.nice, niceBefore) << "the probing thread keeps its nice value";
        EXPECT_LE(fake.tries, 4) << "a few tries, no search";
    }
}

TEST(ThreadPriority, SaysWhatWasGranted) {
    EXPECT_EQ(km::describe({PriorityKind::RealTime, 20}), "real-time priority (SCHED_FIFO 20)");
    EXPECT_EQ(km::describe({PriorityKind::Raised, -10}), "raised priority (nice -10)");
    EXPECT_EQ(km::describe({PriorityKind::Normal, 0}), "normal priority (no raise granted)");
}

}  // namespace
