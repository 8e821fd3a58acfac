// The I/O manager: a two-driver stack (a filter above a function driver) passes
// packets down and completes them back up, as the driver will do with the bus.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "tests/km/helpers.h"

namespace {

// Exercises device attachment, packet passing, completion, cancellation and reuse by sending
// packets through two attached devices whose dispatch routines belong to the test fixture. A test
// sets the fixture's switches first, then sends a packet to the upper device and compares what the
// routines recorded with what it expects. Each device extension points back to the fixture, which
// is how the static dispatch and cancel routines find it. Packets go down through upperDispatch to
// lowerDispatch and come back through the completion routines, either within the same call or
// later through finishPended or lowerCancel. The fixture's destructor compares live packets and
// devices with counts taken at the start, so a test must finish or free what it allocates.
constexpr ULONG kDeviceTag = km::tag("Devo");
constexpr ULONG kIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

TEST(Attachment, EachAttachReturnsThePreviousTopAndGrowsTheStackSize) {
    // A baseline instead of zero, so the final comparison holds even if other devices are alive.
    const SIZE_T devicesBefore = km::pool::liveAllocationsWithTag(kDeviceTag);
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT bottom = nullptr;
    PDEVICE_OBJECT middle = nullptr;
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top), STATUS_SUCCESS);
    EXPECT_EQ(bottom->StackSize, 1);
    EXPECT_NE(bottom->DeviceExtension, nullptr);
    EXPECT_EQ(middle->DeviceExtension, nullptr);
    EXPECT_EQ(driver.DeviceObject, top) << "newest device first";

    // The return value is the device directly below the new one, which is where the attaching
    // driver sends its packets.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    // Attaching to the bottom of a stack lands on its current top.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    // Each attach gives the new device the size of the one below plus one: 1 + 1 = 2 here, then 2
    // + 1 = 3 for top. A packet sized for the top device therefore has a location for every layer.
    EXPECT_EQ(middle->StackSize, 2);
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(top->lowerDevice, middle);
    EXPECT_EQ(IoGetAttachedDevice(bottom), top);
    EXPECT_EQ(IoGetAttachedDevice(top), top);

    // The argument is the lower device of the pair. This cuts top off middle and leaves middle
    // attached to bottom.
    IoDetachDevice(middle);
    EXPECT_EQ(middle->AttachedDevice, nullptr);
    EXPECT_EQ(top->lowerDevice, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(bottom), middle);
    IoDetachDevice(bottom);

    // The driver's list runs top, middle, bottom, so this order unlinks from the middle, then the
    // tail, then the head.
    for (PDEVICE_OBJECT device : {middle, bottom, top}) IoDeleteDevice(device);
    EXPECT_EQ(driver.DeviceObject, nullptr);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kDeviceTag), devicesBefore);
}

TEST(Attachment, DeviceCreationReportsPoolFailure) {
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT stale{};
    // Starts out non-null so the test can tell that a failed creation clears the caller's pointer.
    PDEVICE_OBJECT device = &stale;
    // Makes the next pool allocation fail; 0 turns the failure off again.
    km::pool::failAllocation(1);
    EXPECT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(driver.DeviceObject, nullptr);
    km::pool::failAllocation(0);
}

// What a completion or cancel routine saw when it ran.
struct Call {
    std::string who;
    PDEVICE_OBJECT device;
    KIRQL irql;
    // Status and flags are copied when the routine runs, because completing, reusing or freeing
    // the packet afterwards changes or destroys them.
    NTSTATUS status;
    bool pendingReturned;
    bool cancel;
};

// A filter driver (upper) over a function driver (lower). The lower driver
// completes at once or keeps the packet pending for the test to finish.
class DriverStack : public ::testing::Test {
protected:
    DriverStack() {
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
            lowerDriver_.MajorFunction[major] = lowerDispatch;
            upperDriver_.MajorFunction[major] = upperDispatch;
        }
        lower_ = createDevice(lowerDriver_);
        upper_ = createDevice(upperDriver_);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper_, lower_), lower_);
    }

    ~DriverStack() override {
        // Turns off any allocation failure that a test armed and left unused, so it cannot hit a
        // later test.
        km::pool::failAllocation(0);
        // Names the lower device, which separates the pair before either one is deleted.
        IoDetachDevice(lower_);
        IoDeleteDevice(upper_);
        IoDeleteDevice(lower_);
        // A packet still pending in pended_ or held in kept_ at this point counts as a leak.
        EXPECT_EQ(km::liveIrps(), irpsBefore_) << "a packet leaked";
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kDeviceTag), devicesBefore_);
    }

    // Reserves extension space for one pointer and stores the fixture there for of() to read. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    PDEVICE_OBJECT createDevice(DRIVER_OBJECT& driver) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(&driver, sizeof(DriverStack*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        *static_cast<DriverStack**>(device->DeviceExtension) = this;
        return device;
    }

    // Works only for devices made by createDevice. Completion routines use their context pointer
    // instead, since the originator's routine receives a null device.
    static DriverStack& of(PDEVICE_OBJECT device) { return **static_cast<DriverStack**>(device->DeviceExtension); }

    // Call this before completing the packet or releasing a lock, as it reads the level and the
    // packet's fields at that moment.
    void record(const char* who, PDEVICE_OBJECT device, PIRP irp) {
        calls_.push_back(
            {who, device, KeGetCurrentIrql(), irp->IoStatus.Status, irp->PendingReturned != 0, irp->Cancel != 0});
    }

    std::vector<std::string> callers() const {
        std::vector<std::string> result;
        for (const Call& call : calls_) result.push_back(call.who);
        return result;
    }

    static NTSTATUS upperDispatch(PDEVICE_OBJECT device, PIRP irp) {
        DriverStack& s = of(device);
        if (s.upperSkips_) {
            // The lower driver receives this same location, with the sender's completion routine
            // still in it. Setting a routine here would replace the sender's.
            IoSkipCurrentIrpStackLocation(irp);
        } else {
            // The copy comes first because it rewrites the next location; the filter's own routine
            // is then attached to the result.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, upperCompletion, &s, s.upperOn_[0], s.upperOn_[1], s.upperOn_[2]);
        }
        // The lower driver's status is passed on as it is, so STATUS_PENDING reaches the sender.
        // The packet may be gone by now and is not touched again.
        return IoCallDriver(s.lower_, irp);
    }

    static NTSTATUS upperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto& s = *static_cast<DriverStack*>(context);
        s.record("upper", device, irp);
        // This status stops completion at the filter. The packet stays alive in kept_ until the
        // test completes it again.
        if (s.upperResult_ == STATUS_MORE_PROCESSING_REQUIRED) {
            s.kept_ = irp;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // Carries the pending mark into this layer's own location; without it the layer above
        // would not learn that the packet pended. When this routine is not invoked, the I/O
        // manager does the same job.
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return s.upperResult_;
    }

    static NTSTATUS lowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
        DriverStack& s = of(device);
        // Copied by value, since the location may be reused or freed once the packet completes.
        s.lowerSaw_ = *IoGetCurrentIrpStackLocation(irp);
        if (s.lowerPends_) {
            s.pended_ = irp;
            // lowerCancel_ may be null, in which case the packet pends without a cancel routine
            // and IoCancelIrp can only mark it.
            IoSetCancelRoutine(irp, s.lowerCancel_);
            // Marking the packet and returning STATUS_PENDING go together: the mark tells the
            // layers above on completion, the return value tells the caller now.
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = s.lowerStatus_;
        irp->IoStatus.Information = s.lowerInformation_;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Read from the fixture, not the packet, which a completion routine may have freed during
        // IoCompleteRequest.
        return s.lowerStatus_;
    }

    // The lower driver finishing a packet it kept pending.
    void finishPended(NTSTATUS status, ULONG_PTR information = 0) {
        ASSERT_NE(pended_, nullptr);
        PIRP irp = pended_;
        // Cleared before completing, because a completion routine could resend the packet and
        // lowerDispatch would then store it here again.
        pended_ = nullptr;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // Entered with the cancel spin lock held. It records the call under the lock, releases the
    // lock, and only then completes the packet, so completion routines do not run while the lock
    // is held.
    static void lowerCancel(PDEVICE_OBJECT device, PIRP irp) {
        DriverStack& s = of(device);
        s.record("cancel", device, irp);
        s.cancelRoutineClearedBeforeCall_ = irp->CancelRoutine.load() == nullptr;
        // The packet carries the level to return to, saved when the lock was taken.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        // The packet is finished here, so a later finishPended must not find it.
        s.pended_ = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // The originator of a driver-allocated packet keeps it when it comes back.
    static NTSTATUS originatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        static_cast<DriverStack*>(context)->record("originator", device, irp);
        // Without this the packet would complete past the top, which is fatal for one a driver
        // allocated. The test frees it afterwards.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends a packet of our own through the stack; the originator keeps it.
    NTSTATUS send(PIRP irp, UCHAR major = IRP_MJ_READ) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        IoSetCompletionRoutine(irp, originatorCompletion, this, TRUE, TRUE, TRUE);
        return IoCallDriver(upper_, irp);
    }

    // Sized from the upper device, giving 2 locations: one for each layer and none for the
    // originator. The caller must free the packet.
    PIRP allocate() {
        PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        return irp;
    }

    // Member initialisers run before the constructor body, so both counts are taken before the
    // fixture creates its devices.
    const LONG irpsBefore_ = km::liveIrps();
    const SIZE_T devicesBefore_ = km::pool::liveAllocationsWithTag(kDeviceTag);
    DRIVER_OBJECT lowerDriver_{};
    DRIVER_OBJECT upperDriver_{};
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT upper_ = nullptr;

    bool upperSkips_ = false;
    BOOLEAN upperOn_[3] = {TRUE, TRUE, TRUE};  // success, error, cancel
    NTSTATUS upperResult_ = STATUS_SUCCESS;
    bool lowerPends_ = false;
    PDRIVER_CANCEL lowerCancel_ = nullptr;
    NTSTATUS lowerStatus_ = STATUS_SUCCESS;
    ULONG_PTR lowerInformation_ = 0;

    IO_STACK_LOCATION lowerSaw_{};
    // Set from the moment lowerDispatch keeps a packet until finishPended or lowerCancel takes it.
    PIRP pended_ = nullptr;
    PIRP kept_ = nullptr;
    bool cancelRoutineClearedBeforeCall_ = false;
    std::vector<Call> calls_;
};

TEST_F(DriverStack, CompletionRoutinesRunBottomUpAtDispatchLevelEachWithItsOwnLayersDevice) {
    PIRP irp = allocate();
    ASSERT_EQ(irp->StackCount, 2);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), nullptr) << "not yet passed down";
    lowerStatus_ = STATUS_SUCCESS;
    lowerInformation_ = 42;

    // The lower driver completes at once, so the whole trip down and back up happens inside this
    // call.
    EXPECT_EQ(send(irp), STATUS_SUCCESS);

    EXPECT_EQ(lowerSaw_.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(lowerSaw_.DeviceObject, lower_);
    ASSERT_EQ(callers(), (std::vector<std::string>{"upper", "originator"}));
    // The routine the filter set is stored in the lower driver's location, yet it is called with
    // the filter's own device.
    EXPECT_EQ(calls_[0].device, upper_);
    EXPECT_EQ(calls_[1].device, nullptr) << "the originator has no stack location of its own";
    for (const Call& call : calls_) {
        EXPECT_EQ(call.irql, DISPATCH_LEVEL) << call.who;
        EXPECT_EQ(call.status, STATUS_SUCCESS) << call.who;
        EXPECT_FALSE(call.pendingReturned) << call.who;
    }
    EXPECT_EQ(irp->IoStatus.Information, 42u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

TEST_F(DriverStack, SkippingLayerHandsItsOwnLocationDownAndIsNotCalledBack) {
    upperSkips_ = true;
    PIRP irp = allocate();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Any recognisable value would do. Finding it in lowerSaw_ shows that the location written
    // here is the one the lower driver received.
    next->Parameters.Others.Argument1 = this;

    EXPECT_EQ(send(irp), STATUS_SUCCESS);

    EXPECT_EQ(lowerSaw_.MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(lowerSaw_.Parameters.Others.Argument1, this);
    ASSERT_EQ(callers(), (std::vector<std::string>{"originator"}));
    EXPECT_EQ(calls_[0].device, nullptr);
    IoFreeIrp(irp);
}

TEST_F(DriverStack, PendingReturnedReachesTheLayersAboveAPendingDriver) {
    lowerPends_ = true;
    PIRP irp = allocate();
    EXPECT_EQ(send(irp), STATUS_PENDING);
    EXPECT_TRUE(calls_.empty());

    finishPended(STATUS_SUCCESS, 3);

    ASSERT_EQ(callers(), (std::vector<std::string>{"upper", "originator"}));
    // The filter sees the flag because the lower driver marked its location; the originator sees
    // it because upperCompletion marked the filter's.
    for (const Call& call : calls_) EXPECT_TRUE(call.pendingReturned) << call.who;
    IoFreeIrp(irp);
}

// One row holds the final status, whether the packet is cancelled first, the outcomes the filter
// asks for, and whether its routine should then run.
struct FlagCase {
    const char* name;
    NTSTATUS status;
    bool cancelled;
    BOOLEAN onSuccess, onError, onCancel;
    bool invoked;
};

// DriverStack is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CompletionFlags : public DriverStack, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CompletionFlags, RoutineIsCalledOnlyForTheOutcomesItAskedFor) {
    const FlagCase& c = GetParam();
    upperOn_[0] = c.onSuccess;
    upperOn_[1] = c.onError;
    upperOn_[2] = c.onCancel;
    // Pending the packet leaves a gap between dispatch and completion in which it can be
    // cancelled.
    lowerPends_ = true;
    PIRP irp = allocate();
    send(irp);
    if (c.cancelled) {
        EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine was set";
    }

    finishPended(c.status);

    // The originator asks for all outcomes, so it appears in both lists and only the filter's
    // entry varies.
    const std::vector<std::string> expected =
        c.invoked ? std::vector<std::string>{"upper", "originator"} : std::vector<std::string>{"originator"};
    ASSERT_EQ(callers(), expected);
    for (const Call& call : calls_) {
        EXPECT_EQ(call.status, c.status) << call.who;
        EXPECT_EQ(call.cancel, c.cancelled) << call.who;
        // Whether or not the filter's routine ran, the layer above learns the packet pended.
        EXPECT_TRUE(call.pendingReturned) << call.who;
    }
    IoFreeIrp(irp);
}

// The cancel choice adds to the status choice and does not replace it. A cancelled packet finished
// with STATUS_CANCELLED reaches the routine through either onError or onCancel, and one that
// finishes with STATUS_SUCCESS after being cancelled still reaches it through onCancel alone.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CompletionFlags,
    ::testing::Values(FlagCase{"SuccessWithOnSuccess", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
                      FlagCase{"SuccessWithoutOnSuccess", STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
                      FlagCase{"WarningCountsAsSuccess", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
                      FlagCase{"ErrorWithOnError", STATUS_DEVICE_DATA_ERROR, false, FALSE, TRUE, FALSE, true},
                      FlagCase{"ErrorWithoutOnError", STATUS_DEVICE_DATA_ERROR, false, TRUE, FALSE, TRUE, false},
                      FlagCase{"CancelledWithOnCancel", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
                      FlagCase{"CancelledWithOnError", STATUS_CANCELLED, true, FALSE, TRUE, FALSE, true},
                      FlagCase{"CancelledWithOnlyOnSuccess", STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false},
                      FlagCase{"CancelFlagOnASucceededPacketWithOnCancel", STATUS_SUCCESS, true, FALSE, FALSE, TRUE,
                               true}),
    velmo::testing::CaseName());

TEST_F(DriverStack, MoreProcessingRequiredKeepsThePacketUntilItIsCompletedAgain) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // A marker value: if it is still there after the first pass, the block has not been written.
    iosb.Status = STATUS_PENDING;
    upperResult_ = STATUS_MORE_PROCESSING_REQUIRED;
    lowerStatus_ = STATUS_SUCCESS;
    lowerInformation_ = 8;
    // Final completion of a packet built this way fills the block, sets the event and frees the
    // packet, so the test neither frees it nor reads it afterwards.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, upper_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);

    IoCallDriver(upper_, irp);

    EXPECT_EQ(kept_, irp);
    EXPECT_EQ(km::liveIrps(), irpsBefore_ + 1);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);

    // The filter finishes its own work, then lets completion go on up.
    irp->IoStatus.Information = 16;
    // Completion resumes above the filter, whose routine is not called a second time. Information
    // was 8 on the way up and is 16 now, and the block receives 16.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 16u);
    EXPECT_EQ(km::liveIrps(), irpsBefore_);
    EXPECT_EQ(callers(), (std::vector<std::string>{"upper"}));
}

struct IoctlCase {
    const char* name;
    BOOLEAN internal;
    UCHAR expectedMajor;
    NTSTATUS status;
    ULONG_PTR information;
};

class DeviceIoControl : public DriverStack, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(DeviceIoControl, PacketCarriesItsParametersAndOnCompletionFillsTheBlockSignalsAndIsFreed) {
    const IoctlCase& c = GetParam();
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[8] = {};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    lowerStatus_ = c.status;
    lowerInformation_ = c.information;

    PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, upper_, input, sizeof input, output, sizeof output, c.internal,
                                             &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(km::liveIrps(), irpsBefore_ + 1);
    EXPECT_EQ(irp->StackCount, upper_->StackSize);
    // The packet holds the caller's own buffer pointers, not copies, so both buffers must outlive
    // the request.
    EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, input);
    EXPECT_EQ(irp->UserBuffer, output);

    // The packet has been completed and freed by the time this returns. The checks below rely on
    // the lower driver's copy of its location, the block and the event.
    EXPECT_EQ(IoCallDriver(upper_, irp), c.status);

    EXPECT_EQ(lowerSaw_.MajorFunction, c.expectedMajor);
    EXPECT_EQ(lowerSaw_.Parameters.DeviceIoControl.IoControlCode, kIoctl);
    EXPECT_EQ(lowerSaw_.Parameters.DeviceIoControl.InputBufferLength, sizeof input);
    EXPECT_EQ(lowerSaw_.Parameters.DeviceIoControl.OutputBufferLength, sizeof output);
    EXPECT_EQ(lowerSaw_.Parameters.DeviceIoControl.Type3InputBuffer, input);
    // No originator routine was set, so the filter's is the only one to run.
    EXPECT_EQ(callers(), (std::vector<std::string>{"upper"}));
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(iosb.Information, c.information);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(km::liveIrps(), irpsBefore_);
}

// The failing row shows that the block is filled, the event set and the packet freed on an error
// as well.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceIoControl,
                         ::testing::Values(IoctlCase{"Succeeds", FALSE, IRP_MJ_DEVICE_CONTROL, STATUS_SUCCESS, 8},
                                           IoctlCase{"InternalFails", TRUE, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                                                     STATUS_DEVICE_NOT_CONNECTED, 0}),
                         velmo::testing::CaseName());

TEST_F(DriverStack, CallerWaitingOnAPendedRequestWakesWhenAnotherThreadCompletesIt) {
    lowerPends_ = true;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, upper_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);

    std::thread device([this] {
        // Gives the main thread time to enter its wait, so completion wakes a blocked thread
        // instead of setting the event beforehand.
        kmtest::settle();
        finishPended(STATUS_SUCCESS, 5);
    });
    // The 10 second limit turns a lost wake-up into a failure instead of a hang.
    EXPECT_EQ(kmtest::waitMs(&done, 10'000), STATUS_SUCCESS);
    // The wait may end while the other thread is still inside IoCompleteRequest, so join before
    // checking the packet count.
    device.join();
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    EXPECT_EQ(km::liveIrps(), irpsBefore_);
}

TEST_F(DriverStack, DeviceWithoutADispatchRoutineFailsTheRequest) {
    // No dispatch routine is filled in, so the I/O manager has to answer the request by itself.
    DRIVER_OBJECT bare{};
    PDEVICE_OBJECT device = createDevice(bare);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);

    // The failure goes through ordinary completion: besides the returned status, the block is
    // filled and the event is set.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    // The fixture's destructor deletes only its own two devices, so this one has to go here, while
    // its driver object still exists.
    IoDeleteDevice(device);
}

TEST_F(DriverStack, PacketAllocationReportsPoolFailure) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    km::pool::failAllocation(1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kIoctl, upper_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb), nullptr);
    // Armed again because the first failure was used up by the call above.
    km::pool::failAllocation(1);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
}

TEST_F(DriverStack, CompletionRoutineMayFreeThePacketItKeeps) {
    PIRP irp = allocate();
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID) {
            // The packet is freed in the middle of its own completion. The status returned next
            // tells the I/O manager not to touch it again.
            IoFreeIrp(done);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_SUCCESS);
    EXPECT_EQ(km::liveIrps(), irpsBefore_);
}

// Sends a packet and, from its completion routine, sends it again until done.
struct Resender {
    PDEVICE_OBJECT target;
    int sends = 0;
    int completions = 0;

    void send(PIRP irp) {
        // Filled in again on each send, because IoReuseIrp clears the stack locations.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
        // Counted before the call, since the completion routine may run inside IoCallDriver and
        // reads this count.
        ++sends;
        IoCallDriver(target, irp);
    }

    static NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto& r = *static_cast<Resender*>(context);
        ++r.completions;
        // The first completion sees 1 send and resends, the second sees 2 and resends, and the
        // third sees 3 and stops.
        if (r.sends < 3) {
            IoReuseIrp(irp, STATUS_SUCCESS);
            r.send(irp);
        }
        // Returned after a resend too: the packet has since made another trip, and the outer
        // completion must leave it alone.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(DriverStack, CompletionRoutineMayResendThePacketItKeeps) {
    Resender resender{upper_};
    PIRP irp = allocate();
    // The lower driver completes at once, so all three trips nest inside this one call.
    resender.send(irp);

    EXPECT_EQ(resender.sends, 3);
    EXPECT_EQ(resender.completions, 3);
    EXPECT_EQ(callers(), (std::vector<std::string>{"upper", "upper", "upper"}));
    EXPECT_EQ(km::liveIrps(), irpsBefore_ + 1);
    IoFreeIrp(irp);
}

// Cancellation --------------------------------------------------------------------

TEST_F(DriverStack, CancellingAPendedPacketCallsItsCancelRoutineWithTheCancelLockHeld) {
    lowerPends_ = true;
    lowerCancel_ = lowerCancel;
    PIRP irp = allocate();
    ASSERT_EQ(send(irp), STATUS_PENDING);

    // TRUE means a cancel routine was found and called. lowerCancel completes the packet before
    // this returns, so all three calls are already recorded.
    EXPECT_TRUE(IoCancelIrp(irp));

    ASSERT_EQ(callers(), (std::vector<std::string>{"cancel", "upper", "originator"}));
    EXPECT_EQ(calls_[0].device, lower_);
    EXPECT_EQ(calls_[0].irql, DISPATCH_LEVEL) << "the cancel spin lock is held";
    EXPECT_TRUE(calls_[0].cancel);
    EXPECT_TRUE(cancelRoutineClearedBeforeCall_);
    for (const Call& call : calls_) EXPECT_TRUE(call.cancel) << call.who;
    EXPECT_EQ(calls_[2].status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The routine was used up; a second cancel finds none.
    EXPECT_FALSE(IoCancelIrp(irp));
    // The count is unchanged from the first cancel, so nothing ran again.
    EXPECT_EQ(calls_.size(), 3u);
    IoFreeIrp(irp);
}

TEST_F(DriverStack, CancelAfterTheDriverTookBackItsCancelRoutineOnlyMarksThePacket) {
    lowerPends_ = true;
    lowerCancel_ = lowerCancel;
    PIRP irp = allocate();
    send(irp);
    // The driver is about to complete: it takes its routine back first.
    EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), lowerCancel_);

    // With no routine to call, IoCancelIrp marks the packet, drops the lock itself and returns
    // FALSE.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_TRUE(calls_.empty()) << "no routine may run";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The cancel spin lock is free again.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);

    // Having taken its routine back, the driver still owns the packet and may finish it
    // successfully despite the cancel mark.
    finishPended(STATUS_SUCCESS);
    EXPECT_EQ(callers(), (std::vector<std::string>{"upper", "originator"}));
    IoFreeIrp(irp);
}

// Reuse -----------------------------------------------------------------------

TEST_F(DriverStack, ReusedPacketStartsOverAndCanBeSentAgain) {
    lowerPends_ = true;
    PIRP irp = allocate();
    send(irp);
    // Together with the pending and an Information of 9, this dirties the state that the reuse
    // below must reset.
    IoCancelIrp(irp);
    finishPended(STATUS_CANCELLED, 9);
    ASSERT_EQ(calls_.size(), 2u);

    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);

    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_FALSE(irp->Cancel);
    EXPECT_FALSE(irp->PendingReturned);
    EXPECT_EQ(irp->StackCount, 2);
    // One past the count, 2 + 1 = 3, means no location is current. The first pass down moves it to
    // 2 and the second to 1.
    EXPECT_EQ(irp->CurrentLocation, 3);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), nullptr);
    PIO_STACK_LOCATION top = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(top->CompletionRoutine, nullptr);
    EXPECT_EQ(top->Control, 0);
    EXPECT_EQ(km::liveIrps(), irpsBefore_ + 1);

    // Starts the record afresh, so the indexes below refer to the second trip.
    calls_.clear();
    lowerPends_ = false;
    // Differs from every status used so far in this test, so a leftover value could not pass for
    // the new result.
    lowerStatus_ = STATUS_DEVICE_DATA_ERROR;
    EXPECT_EQ(send(irp), STATUS_DEVICE_DATA_ERROR);
    ASSERT_EQ(callers(), (std::vector<std::string>{"upper", "originator"}));
    EXPECT_EQ(calls_[1].status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(calls_[1].cancel);
    EXPECT_FALSE(calls_[1].pendingReturned);
    IoFreeIrp(irp);
}

}  // namespace
