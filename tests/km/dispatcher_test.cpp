// Events and mutexes: who a signal releases, and who may hold a mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/km/dispatcher.h"
#include "tests/km/helpers.h"

namespace {

using kmtest::eventually;
using kmtest::poll;
using kmtest::waitForever;

// One kind of event and what a satisfied wait leaves behind. The parameterized tests run the same
// steps for both kinds, and signalledAfterWait is true for notification events, which stay set,
// and false for synchronization events, which the wait resets.
struct EventCase {
    const char* name;
    EVENT_TYPE type;
    bool signalledAfterWait;
};

class EventKind : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventKind, SatisfiedWaitLeavesTheStateItsTypePromises) {
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, FALSE);
    EXPECT_EQ(poll(&event), STATUS_TIMEOUT);

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    // Setting returns the previous state, here 1. Signals do not add up: after two sets, a
    // synchronization event still satisfies only one of the polls below.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(poll(&event), STATUS_SUCCESS);

    EXPECT_EQ(KeReadStateEvent(&event), GetParam().signalledAfterWait ? 1 : 0);
    EXPECT_EQ(poll(&event), GetParam().signalledAfterWait ? STATUS_SUCCESS : STATUS_TIMEOUT);
}

TEST_P(EventKind, ResetAndClearUnsignalAnInitiallySignalledEvent) {
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, TRUE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // Reset reports the state it replaced, so a second reset returns 0. KeClearEvent, used further
    // down, does the same without a result.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    EXPECT_EQ(poll(&event), STATUS_TIMEOUT);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(poll(&event), STATUS_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Types, EventKind,
                         ::testing::Values(EventCase{"Notification", NotificationEvent, true},
                                           EventCase{"Synchronization", SynchronizationEvent, false}),
                         velmo::testing::CaseName());

// Each waiter blocks on `event` on its own thread and counts itself out.
class Waiters {
public:
    // Starts the threads at once. They keep a reference to the event and a pointer to this object,
    // so the event must be declared before it and outlive it.
    Waiters(KEVENT& event, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, &event] {
                if (waitForever(&event) == STATUS_SUCCESS) ++released_;
            });
    }
    // Joins every thread, so a test must send enough signals to release them all or the destructor
    // blocks.
    ~Waiters() {
        for (auto& t : threads_) t.join();
    }
    int released() const { return released_.load(); }

private:
    std::atomic<int> released_{0};
    std::vector<std::thread> threads_;
};

TEST(Event, SettingANotificationEventReleasesEveryWaiter) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiters waiters(event, 3);
    kmtest::settle();
    EXPECT_EQ(waiters.released(), 0);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(eventually([&] { return waiters.released() == 3; }));
    // A notification event stays set after releasing its waiters, until it is reset.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(Event, SettingASynchronizationEventReleasesOneWaiterPerSignal) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Waiters waiters(event, 2);

    // No settling is needed first, because the signal stays until one waiter takes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(eventually([&] { return waiters.released() == 1; }));
    // Leaves time for a wrong second release to show before the count is checked again.
    kmtest::settle();
    EXPECT_EQ(waiters.released(), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(eventually([&] { return waiters.released() == 2; }));
}

TEST(Event, ZeroTimeoutPollIsAllowedAtDispatchLevel) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Raised for the rest of the test. A wait that could block is not allowed at this level, but a
    // zero timeout returns at once either way.
    km::AtDispatchLevel raised;
    EXPECT_EQ(poll(&event), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(poll(&mutex), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
}

// Polls the mutex from another thread: whether someone else could take it now.
NTSTATUS pollFromOtherThread(KMUTEX& mutex) {
    NTSTATUS status = STATUS_PENDING;
    // A separate thread is needed because the owner's own poll would succeed recursively. Having
    // taken the mutex, that thread also releases it, since ownership is per thread, and the caller
    // finds the state unchanged.
    std::thread([&] {
        status = poll(&mutex);
        if (status == STATUS_SUCCESS) KeReleaseMutex(&mutex, FALSE);
    }).join();
    return status;
}

TEST(Mutex, OwnerMayAcquireRecursivelyAndOthersWaitForTheLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    ASSERT_EQ(waitForever(&mutex), STATUS_SUCCESS);
    // The second acquire nests in the first. One release then still leaves the mutex owned, and
    // only the second makes it free for others.
    ASSERT_EQ(waitForever(&mutex), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(pollFromOtherThread(mutex), STATUS_TIMEOUT);

    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(pollFromOtherThread(mutex), STATUS_TIMEOUT);

    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(pollFromOtherThread(mutex), STATUS_SUCCESS);
}

TEST(Mutex, BlockedWaiterTakesTheMutexWhenTheOwnerReleasesIt) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT acquired;
    KEVENT letGo;
    KeInitializeEvent(&acquired, NotificationEvent, FALSE);
    KeInitializeEvent(&letGo, NotificationEvent, FALSE);

    ASSERT_EQ(waitForever(&mutex), STATUS_SUCCESS);
    std::thread other([&] {
        waitForever(&mutex);
        KeSetEvent(&acquired, IO_NO_INCREMENT, FALSE);
        // Holds the mutex until told to let go, so the test can observe that its own poll fails in
        // between.
        waitForever(&letGo);
        KeReleaseMutex(&mutex, FALSE);
    });
    kmtest::settle();
    EXPECT_EQ(KeReadStateEvent(&acquired), 0);

    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(kmtest::waitMs(&acquired, 10'000), STATUS_SUCCESS);
    EXPECT_EQ(poll(&mutex), STATUS_TIMEOUT);

    KeSetEvent(&letGo, IO_NO_INCREMENT, FALSE);
    // Joining first guarantees that the other thread has released the mutex before the last poll.
    other.join();
    EXPECT_EQ(poll(&mutex), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
}

TEST(Mutex, GuardKeepsConcurrentUpdatesExclusive) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Deliberately not atomic: without the mutex, the two threads' increments would race and could
    // lose updates. With it the total is exactly 2 * 5000 = 10,000.
    long counter = 0;
    constexpr int kRounds = 5000;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Released at the end of each round, so the two threads contend thousands of times
            // instead of running one after the other.
            km::MutexGuard guard(mutex);
            ++counter;
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 2 * kRounds);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(ThreadToken, IsNonZeroAndDistinctPerThread) {
    const ULONG_PTR mine = km::currentThreadToken();
    // Starts at zero, so the non-zero check below also fails if the thread stored nothing.
    ULONG_PTR other = 0;
    std::thread([&] { other = km::currentThreadToken(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    // The token must stay the same for one thread after another thread has asked for its own.
    EXPECT_EQ(km::currentThreadToken(), mine);
}

}  // namespace
