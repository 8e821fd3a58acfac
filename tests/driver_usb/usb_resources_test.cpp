// What the USB layer takes from the pool and gives back: every allocation of
// Init failed in turn, the request packet that cannot be built, and the books
// after the object goes.
#include <gtest/gtest.h>

#include "driver/usb/transfer_sizes.h"
#include "driver/usb/usb_memory.h"
#include "tests/driver_usb/usb_stack.h"
#include "tests/support/pool_failure.h"

namespace velmo::testing {
namespace {

void expectBooksBackAt(const PoolMark& mark) {
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbObjectTag), 0u);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbBufferTag), 0u);
    EXPECT_EQ(km::pool::books().liveAllocations, mark.liveAllocations);
    EXPECT_EQ(km::liveIrps(), mark.liveIrps);
}

TEST(UsbResources, InitHoldsDescriptorsCopiesAndTheTransferPoolUntilDeleted) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbObjectTag), 1u);
    // Device and configuration descriptors, the interface array, five interface copies, the pool.
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbBufferTag), 2u + 1u + 5u + 1u);
    EXPECT_GE(km::pool::books().liveBytes, SIZE_T(kTransferBufferBytes) * kTransferBufferCount);
    sim.stack().destroy();
    expectBooksBackAt(sim.stack().markBeforeCreate());
}

// Every allocation Init makes, the bus's own included, failed in turn. An
// allocation whose request is retried (a descriptor read) or whose result is
// ignored (the rate range) lets Init succeed; then the configuration must be
// whole. Any other failure is STATUS_INSUFFICIENT_RESOURCES. Either way the
// books return to where they were once the object is deleted.
TEST(UsbResources, EachAllocationFailureOfInitIsReportedAndUndone) {
    uint64_t failuresReported = 0;
    for (uint64_t nth = 1;; ++nth) {
        SimulatedUsb sim;
        UsbKovu& usb = sim.stack().create();
        NTSTATUS status;
        bool fired;
        {
            FailureSwitch failing(nth);
            status = usb.Init();
            fired = km::pool::failureFired();
        }
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_GT(failuresReported, 0u);
            break;
        }
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " failed: " << statusText(status) << "\n"
                                          << sim.transcript());
        if (status == STATUS_SUCCESS) {
            EXPECT_TRUE(sim.device().usbState().configured());
            EXPECT_EQ(usb.InterfaceCount(), 5u);
            EXPECT_TRUE(usb.HasBulkPipes());
            EXPECT_EQ(usb.PipeCount(), 2u);
        } else {
            EXPECT_EQ(statusText(status), statusText(STATUS_INSUFFICIENT_RESOURCES));
            ++failuresReported;
        }
        sim.stack().destroy();
        expectBooksBackAt(sim.stack().markBeforeCreate());
        ASSERT_LT(nth, 500u) << "Init should not need this many allocations";
    }
}

TEST(UsbResources, RequestThatCannotBeBuiltNeverReachesTheBus) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    sim.device().clearTranscript();
    const uint64_t submitted = sim.stack().bus().counters().urbsSubmitted;

    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST request{};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request.Request = 0xF0;  // reset counters, to interface 0
    {
        FailureSwitch failing(1);  // the request packet is the first thing SubmitUrb allocates
        EXPECT_EQ(sim.usb().SubmitUrb(reinterpret_cast<PURB>(&request)), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(km::pool::failureFired());
    }
    EXPECT_EQ(sim.stack().bus().counters().urbsSubmitted, submitted);
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
    EXPECT_EQ(sim.usb().SubmitUrb(reinterpret_cast<PURB>(&request)), STATUS_SUCCESS) << sim.transcript();
}

TEST(UsbResources, SelectInterfaceThatCannotAllocateChangesNothing) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    sim.device().clearTranscript();
    for (uint64_t nth = 1; nth <= 2; ++nth) {
        FailureSwitch failing(nth);
        EXPECT_EQ(sim.usb().SelectInterface(2, 1), STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
    }
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
    EXPECT_EQ(sim.usb().PipeCount(), 2u);
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);
}

}  // namespace
}  // namespace velmo::testing
