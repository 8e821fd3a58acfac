// Who a signal wakes: the threads waiting on the signalled object, and no
// others. A streaming host signals hundreds of times a second; a wake-up of
// every waiting thread for each signal would cost more than the streaming.
#include <gtest/gtest.h>

#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "tests/km/helpers.h"

namespace {

using kmtest::eventually;

TEST(Wakeups, ASignalWakesTheThreadsWaitingOnItsObjectAndNoOthers) {
    km::RealClock real;
    km::ClockScope scope(real);
    KEVENT awaited;
    KEVENT other;
    KMUTEX mutex;
    KeInitializeEvent(&awaited, NotificationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    KeInitializeMutex(&mutex, 0);

    std::thread waiter([&] { kmtest::waitForever(&awaited); });
    ASSERT_TRUE(eventually([&] { return km::threadsWaitingOn(&awaited) == 1; }));
    const uint64_t before = km::wakeupsSent();
    for (int i = 0; i < 100; ++i) {
        KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
        KeResetEvent(&other);
        km::MutexGuard held(mutex);
    }
    EXPECT_EQ(km::wakeupsSent(), before) << "signals of other objects reached the waiting thread";
    EXPECT_EQ(km::threadsWaitingOn(&awaited), 1u);

    KeSetEvent(&awaited, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(km::wakeupsSent(), before + 1);
    EXPECT_EQ(km::threadsWaitingOn(&awaited), 0u);
}

}  // namespace
