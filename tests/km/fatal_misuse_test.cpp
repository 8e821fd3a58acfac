// Faults a real kernel answers with a crash must stop the process here too,
// with a message naming the call, so a test finds them instead of a user.
#include <gtest/gtest.h>

#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/km/spin_lock.h"
#include "platform/km/timer.h"
#include "tests/km/helpers.h"

namespace {

// Runs kernel-call misuses in gtest death tests and passes only when the process dies with the
// expected text on stderr. Each table row pairs a lambda, which does the setup and then the fatal
// call, with the pattern to match, and one parameterised test body runs whichever row it is given.
// The lambda runs in a child process, so a raised level, a held lock or a live block ends with
// that child and rows do no cleanup. Setup ahead of the fatal call must be legal, because an
// earlier death prints a different message and fails the row.
struct MisuseCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; each builds its
    // objects in its own body or takes them from the helpers below.
    void (*misuse)();
    // The pattern may match any part of stderr. Literal parentheses need escaping, as in the
    // PagedPool rows.
    const char* message;  // regular expression matched against stderr
};

class FatalMisuse : public ::testing::TestWithParam<MisuseCase> {
protected:
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, where a lock held by another thread could stay locked for good. gtest restores
    // its flags when the fixture is destroyed, so the setting has to be made again for each test.
    FatalMisuse() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Printing the message is not enough: a misuse that returns normally fails the test too.
TEST_P(FatalMisuse, StopsTheProcessNamingTheCall) { EXPECT_DEATH(GetParam().misuse(), GetParam().message); }

// Shared by the rows that block through KeWaitForSingleObject, including those that reach it
// through the kmtest wait helpers.
constexpr const char* kWaitAtDispatch = "velmo kernel: KeWaitForSingleObject: waiting at DISPATCH_LEVEL";

// Waits below are on objects that would satisfy them at once (or with a short
// timeout), so only the level check can stop them and a missing check fails
// the test instead of hanging it.
KEVENT* testEvent(BOOLEAN signalled) {
    // Static so the pointer outlives the call. Every call initialises the same event again, so a
    // case can use only one at a time.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, signalled);
    return &event;
}

KMUTEX* freeMutex() {
    // One shared mutex, reset to unowned on each call. A case must call this once and keep the
    // pointer, or it would wipe the ownership it has just set up.
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    return &mutex;
}

// Completes the packet inside the dispatch call, so completion routines run before IoCallDriver
// returns. The result is a constant because the packet may already be gone after
// IoCompleteRequest.
NTSTATUS completeTheRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalMisuse,
    ::testing::Values(
        MisuseCase{"WaitingForAnEventAtDispatchLevel",
                   [] {
                       km::AtDispatchLevel raised;
                       kmtest::waitForever(testEvent(TRUE));
                   },
                   kWaitAtDispatch},
        MisuseCase{"TimedWaitForAnEventAtDispatchLevel",
                   [] {
                       km::AtDispatchLevel raised;
                       // The event is not signalled, so this wait would really have to block. 1 ms
                       // becomes a timeout of -1 * 10,000 = -10,000 units.
                       kmtest::waitMs(testEvent(FALSE), 1);
                   },
                   kWaitAtDispatch},
        MisuseCase{"WaitingForAFreeMutexAtDispatchLevel",
                   [] {
                       // Initialised before the level goes up, which leaves the wait as the only
                       // call made at DISPATCH_LEVEL.
                       KMUTEX* mutex = freeMutex();
                       km::AtDispatchLevel raised;
                       kmtest::waitForever(mutex);
                   },
                   kWaitAtDispatch},
        MisuseCase{"TimedWaitForAMutexUnderASpinLock",
                   [] {
                       KMUTEX* mutex = freeMutex();
                       KSPIN_LOCK lock;
                       KeInitializeSpinLock(&lock);
                       // Nothing raises the level explicitly here; holding the spin lock does it,
                       // and that alone must make the wait fatal.
                       km::SpinLockGuard guard(lock);
                       kmtest::waitMs(mutex, 1);
                   },
                   kWaitAtDispatch},
        MisuseCase{"DelayingExecutionAtDispatchLevel",
                   [] {
                       km::AtDispatchLevel raised;
                       LARGE_INTEGER interval = kmtest::relativeMs(1);
                       KeDelayExecutionThread(KernelMode, FALSE, &interval);
                   },
                   "velmo kernel: KeDelayExecutionThread: waiting at DISPATCH_LEVEL"},
        MisuseCase{"WaitingInADpc",
                   [] {
                       KDPC dpc;
                       // The row itself stays at its starting level. A DPC routine runs at
                       // DISPATCH_LEVEL, so the wait inside it is the fault.
                       KeInitializeDpc(
                           &dpc, [](PKDPC, PVOID, PVOID, PVOID) { kmtest::waitMs(testEvent(FALSE), 1); }, nullptr);
                       KeInsertQueueDpc(&dpc, nullptr, nullptr);
                   },
                   kWaitAtDispatch},
        MisuseCase{"WaitingInACompletionRoutine",
                   [] {
                       DRIVER_OBJECT driver{};
                       driver.MajorFunction[IRP_MJ_READ] = completeTheRequest;
                       PDEVICE_OBJECT device;
                       IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                       PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
                       // A new packet has no current location, so the sender fills in the next
                       // one, which the device's dispatch routine then sees as its own.
                       IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                       IoSetCompletionRoutine(
                           irp,
                           [](PDEVICE_OBJECT, PIRP, PVOID) {
                               // Reached from IoCompleteRequest in completeTheRequest, which calls
                               // completion routines at DISPATCH_LEVEL even though the packet was
                               // sent from a lower level.
                               kmtest::waitForever(testEvent(TRUE));
                               // Reached only if the wait is let through. Keeping the packet then
                               // avoids a second fatal error, a driver-allocated packet completing
                               // to the top, so the row fails plainly by surviving.
                               return STATUS_MORE_PROCESSING_REQUIRED;
                           },
                           nullptr, TRUE, TRUE, TRUE);
                       IoCallDriver(device, irp);
                   },
                   kWaitAtDispatch},
        MisuseCase{"AllocatingPagedPoolAtDispatchLevel",
                   [] {
                       km::AtDispatchLevel raised;
                       ExAllocatePoolWithTag(PagedPool, 16, km::tag("KmTs"));
                   },
                   "velmo kernel: ExAllocatePoolWithTag\\(PagedPool\\): paged memory touched at DISPATCH_LEVEL"},
        MisuseCase{"FreeingPagedPoolAtDispatchLevel",
                   [] {
                       // Allocated before the raise, since allocating paged pool at DISPATCH_LEVEL
                       // is fatal itself and would report the wrong call.
                       PVOID block = ExAllocatePoolWithTag(PagedPool, 16, km::tag("KmTs"));
                       km::AtDispatchLevel raised;
                       ExFreePool(block);
                   },
                   "velmo kernel: ExFreePool\\(PagedPool\\): paged memory touched at DISPATCH_LEVEL"},
        MisuseCase{"FreeingABlockTwice",
                   [] {
                       PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, km::tag("KmTs"));
                       ExFreePool(block);
                       ExFreePool(block);
                   },
                   "velmo kernel: ExFreePool: block freed twice"},
        MisuseCase{"FreeingWithTheWrongTag",
                   [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, km::tag("KmTs")), km::tag("Othr")); },
                   "velmo kernel: ExFreePoolWithTag: tag does not match the allocation"},
        MisuseCase{"TakingSpinLocksOutOfRankOrder",
                   [] {
                       KSPIN_LOCK direction;
                       KSPIN_LOCK buffers;
                       KeInitializeSpinLock(&direction);
                       KeInitializeSpinLock(&buffers);
                       km::setLockRank(&direction, km::LockRank::EngineDirection);
                       km::setLockRank(&buffers, km::LockRank::AdapterBuffers);
                       KIRQL old;
                       KeAcquireSpinLock(&buffers, &old);
                       // The first acquire has already raised the level, so this form is allowed
                       // here and only the order is at fault: EngineDirection must be taken before
                       // AdapterBuffers.
                       KeAcquireSpinLockAtDpcLevel(&direction);
                   },
                   "velmo kernel: KeAcquireSpinLockAtDpcLevel: spin lock taken out of order"},
        MisuseCase{"TakingTwoLocksOfTheSameRank",
                   [] {
                       KSPIN_LOCK a;
                       KSPIN_LOCK b;
                       KeInitializeSpinLock(&a);
                       KeInitializeSpinLock(&b);
                       // Equal ranks give no order between the two locks, and two threads nesting
                       // them in opposite order could deadlock, so holding both counts as out of
                       // order.
                       km::setLockRank(&a, km::LockRank::Queue);
                       km::setLockRank(&b, km::LockRank::Queue);
                       KIRQL oldA;
                       KIRQL oldB;
                       KeAcquireSpinLock(&a, &oldA);
                       KeAcquireSpinLock(&b, &oldB);
                   },
                   "velmo kernel: KeAcquireSpinLock: spin lock taken out of order"},
        MisuseCase{"TakingASpinLockThisThreadHolds",
                   [] {
                       KSPIN_LOCK lock;
                       KeInitializeSpinLock(&lock);
                       KIRQL old;
                       KIRQL again;
                       KeAcquireSpinLock(&lock, &old);
                       // Spin locks are not recursive: without the check this would spin forever
                       // on its own lock and hang the test.
                       KeAcquireSpinLock(&lock, &again);
                   },
                   "velmo kernel: KeAcquireSpinLock: spin lock already held by this thread"},
        MisuseCase{"ReleasingASpinLockNotHeld",
                   [] {
                       KSPIN_LOCK lock;
                       KeInitializeSpinLock(&lock);
                       KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
                   },
                   "velmo kernel: KeReleaseSpinLock: spin lock released by a thread that does not hold it"},
        MisuseCase{"TakingASpinLockAtDpcLevelFromPassiveLevel",
                   [] {
                       KSPIN_LOCK lock;
                       KeInitializeSpinLock(&lock);
                       // This form does not raise the level itself, so the caller must already be
                       // at DISPATCH_LEVEL.
                       KeAcquireSpinLockAtDpcLevel(&lock);
                   },
                   "velmo kernel: KeAcquireSpinLockAtDpcLevel: must be called at DISPATCH_LEVEL"},
        MisuseCase{"ReleasingAMutexNeverAcquired", [] { KeReleaseMutex(freeMutex(), FALSE); },
                   "velmo kernel: KeReleaseMutex: mutex released by a thread that does not own it"},
        MisuseCase{"ReleasingAMutexMoreTimesThanAcquired",
                   [] {
                       KMUTEX* mutex = freeMutex();
                       kmtest::waitForever(mutex);
                       KeReleaseMutex(mutex, FALSE);
                       // The first release balanced the wait and left the mutex without an owner,
                       // so this one fails just as if it had never been acquired.
                       KeReleaseMutex(mutex, FALSE);
                   },
                   "velmo kernel: KeReleaseMutex: mutex released by a thread that does not own it"},
        MisuseCase{"DriverAllocatedPacketCompletingToTheTop",
                   [] {
                       DRIVER_OBJECT driver{};
                       driver.MajorFunction[IRP_MJ_READ] = completeTheRequest;
                       PDEVICE_OBJECT device;
                       IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                       PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
                       IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                       // No completion routine was set, so nothing takes the packet back with
                       // STATUS_MORE_PROCESSING_REQUIRED and completion runs off the top.
                       IoCallDriver(device, irp);
                   },
                   "velmo kernel: IoCompleteRequest: a driver-allocated packet completed to the top"},
        MisuseCase{"CompletingAPacketAboveDispatchLevel",
                   [] {
                       PIRP irp = IoAllocateIrp(1, FALSE);
                       KIRQL old;
                       KeRaiseIrql(HIGH_LEVEL, &old);
                       IoCompleteRequest(irp, IO_NO_INCREMENT);
                   },
                   "velmo kernel: IoCompleteRequest: called above DISPATCH_LEVEL"},
        MisuseCase{"PassingAPacketBelowItsLastStackLocation",
                   [] {
                       PIRP irp = IoAllocateIrp(1, FALSE);
                       // With one location the packet starts at position 2, one past the count.
                       // This moves it to 1, and the next location would be 0, which does not
                       // exist.
                       IoSetNextIrpStackLocation(irp);
                       IoGetNextIrpStackLocation(irp);
                   },
                   "velmo kernel: IoGetNextIrpStackLocation: no stack location left"},
        MisuseCase{"LoweringTheLevelAboveTheCurrentOne", [] { KeLowerIrql(DISPATCH_LEVEL); },
                   "velmo kernel: KeLowerIrql: the new level is above the current level"}),
    velmo::testing::CaseName());

}  // namespace
