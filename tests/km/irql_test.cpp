// Interrupt levels and spin locks: the level a thread is at decides what it may
// call, so raising, restoring and lock exclusion must be exact.
#include <gtest/gtest.h>

#include <thread>

#include "platform/km/irql.h"
#include "platform/km/spin_lock.h"

namespace {

// Walks a thread up and down the interrupt levels, then checks spin locks against that level: what
// acquiring does to it, how the variants for code already at DISPATCH_LEVEL differ, how ranked
// locks nest, and that two threads exclude each other. Each raise hands back the level it
// replaced, and the saved values are given back in reverse order, so a test ends at the level it
// began with. The level belongs to a thread, while owner and rank are kept in the lock.
TEST(Irql, RaiseReturnsThePreviousLevelAndLowerRestoresIt) {
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Starts at a value other than the expected PASSIVE_LEVEL, so a raise that never wrote its
    // output would fail the check.
    KIRQL fromPassive = HIGH_LEVEL;
    KeRaiseIrql(APC_LEVEL, &fromPassive);
    const KIRQL fromApc = KeRaiseIrqlToDpcLevel();
    KIRQL fromDispatch = PASSIVE_LEVEL;
    KeRaiseIrql(HIGH_LEVEL, &fromDispatch);

    EXPECT_EQ(fromPassive, PASSIVE_LEVEL);
    EXPECT_EQ(fromApc, APC_LEVEL);
    EXPECT_EQ(fromDispatch, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);

    KeLowerIrql(fromDispatch);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(fromApc);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(fromPassive);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, LevelBelongsToTheThreadThatRaisedIt) {
    // Keeps this thread raised while the other reads its level; a level shared by the process
    // would read DISPATCH_LEVEL there.
    km::AtDispatchLevel raised;
    KIRQL seenByOther = HIGH_LEVEL;
    std::thread([&] { seenByOther = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(seenByOther, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

class SpinLockFromLevel : public ::testing::TestWithParam<KIRQL> {};

TEST_P(SpinLockFromLevel, AcquiringRaisesToDispatchAndReleasingRestoresTheLevel) {
    KIRQL start = PASSIVE_LEVEL;
    KeRaiseIrql(GetParam(), &start);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);

    KIRQL old = HIGH_LEVEL;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, GetParam());
    // The owner field is nonzero while the lock is held and goes back to 0 on release.
    EXPECT_NE(lock.owner.load(), 0u);
    KeReleaseSpinLock(&lock, old);

    EXPECT_EQ(KeGetCurrentIrql(), GetParam());
    EXPECT_EQ(lock.owner.load(), 0u);
    KeLowerIrql(start);
}

// DISPATCH_LEVEL takes the default name, so a further level needs its own case: googletest
// requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Levels, SpinLockFromLevel, ::testing::Values(PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL),
                         [](const ::testing::TestParamInfo<KIRQL>& level) {
                             switch (level.param) {
                                 case PASSIVE_LEVEL: return "Passive";
                                 case APC_LEVEL: return "Apc";
                                 default: return "Dispatch";
                             }
                         });

TEST(SpinLock, AtDpcLevelVariantsLeaveTheLevelAlone) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The variants used below do not raise the level themselves, so the thread must be at
    // DISPATCH_LEVEL first.
    km::AtDispatchLevel raised;
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.owner.load(), 0u);
}

TEST(SpinLock, RankedLocksNestInRankOrderAndMayBeRetakenAfterRelease) {
    KSPIN_LOCK direction;
    KSPIN_LOCK buffers;
    KSPIN_LOCK unordered;
    for (KSPIN_LOCK* lock : {&direction, &buffers, &unordered}) KeInitializeSpinLock(lock);
    km::setLockRank(&direction, km::LockRank::EngineDirection);
    km::setLockRank(&buffers, km::LockRank::AdapterBuffers);

    // The second round takes the same locks again, which works only if the first left no rank
    // recorded as held.
    for (int round = 0; round < 2; ++round) {
        KIRQL old;
        KeAcquireSpinLock(&unordered, &old);
        KeAcquireSpinLockAtDpcLevel(&direction);
        KeAcquireSpinLockAtDpcLevel(&buffers);
        // Releasing the outer lock first leaves only the inner rank held.
        KeReleaseSpinLockFromDpcLevel(&direction);
        KeReleaseSpinLockFromDpcLevel(&buffers);
        KeReleaseSpinLock(&unordered, old);
    }
    // Only the buffer lock now: a lower rank is fine once nothing above it is held.
    KIRQL old;
    KeAcquireSpinLock(&buffers, &old);
    KeReleaseSpinLock(&buffers, old);
    KeAcquireSpinLock(&direction, &old);
    KeReleaseSpinLock(&direction, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, InitialisingKeepsTheRank) {
    KSPIN_LOCK lock;
    // The rank is set before initialising on purpose: KeInitializeSpinLock must leave that field
    // as it finds it.
    km::setLockRank(&lock, km::LockRank::Queue);
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(lock.rank, ULONG(km::LockRank::Queue));
}

TEST(SpinLock, ExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain long, so without exclusion the two threads would lose increments and end below 2 *
    // 20000 = 40000.
    long counter = 0;
    constexpr int kRounds = 20000;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            km::SpinLockGuard guard(lock);
            ++counter;
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 2 * kRounds);
}

}  // namespace
