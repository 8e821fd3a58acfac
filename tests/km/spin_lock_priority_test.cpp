// A spin lock between a completion thread at real-time priority and a
// normal-priority holder on the same processor: the waiter must let the
// holder run and let go, not keep the processor until the system's
// real-time budget runs out. Measured in the waiter's own processor time,
// which does not depend on how busy the machine is: letting go takes the
// holder microseconds, a waiter that never yields to it burns the system's
// whole real-time budget (sched_rt_runtime_us, 950 ms by default) first.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/km/spin_lock.h"

namespace {

long long realTimeBudgetUs() {
    std::ifstream file("/proc/sys/kernel/sched_rt_runtime_us");
    long long us = -1;
    file >> us;
    return us;
}

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

TEST(SpinLockAtRealTimePriority, AWaiterLetsANormalHolderOnItsProcessorLetGo) {
    const long long budget = realTimeBudgetUs();
    // Without a budget a waiter that never yields would hold the processor for good.
    if (budget < 0) GTEST_SKIP() << "real-time threads have no budget here";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};
    std::atomic<int> refused{0};
    double waiterCpuMs = 0;

    std::thread holder([&] {
        if (!pinTo(cpu)) refused.store(1);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held.store(true);
        // Lets go once the waiter is spinning; runs only when the waiter lets it.
        while (!waiting.load()) std::this_thread::yield();
        KeReleaseSpinLock(&lock, old);
    });
    while (!held.load()) std::this_thread::yield();
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 20;
        if (!pinTo(cpu) || pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            refused.store(1);
            waiting.store(true);
            return;
        }
        const double before = threadCpuMs();
        waiting.store(true);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
        waiterCpuMs = threadCpuMs() - before;
    });
    waiter.join();
    holder.join();
    if (refused.load()) GTEST_SKIP() << "the system grants no real-time priority, or no pinning, here";
    EXPECT_LT(waiterCpuMs, double(budget) / 1000 / 4)
        << "the waiter spun on the holder's processor for " << waiterCpuMs << " ms of its own time";
}

}  // namespace
