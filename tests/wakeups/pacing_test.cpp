// The schedule's two pacings side by side on the manual clock: the same
// driver, the same device, the same steps. What the device received and sent
// in each microframe, and what every completion carried back in its URB,
// must be the same under both; a schedule paced WhenDue must wake only when
// something is due.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/usb/pacing.h"
#include "tests/usb_iso/iso_test_support.h"

namespace isotest {
namespace {

using usb::MicroframePacing;

// What the peers of the bus saw.
struct Trace {
    std::vector<std::string> completions;  // in order, with the URB's results
    std::vector<uint64_t> microframes;     // the device's microframe() calls
    std::vector<std::string> packets;      // every data packet, both ways
    size_t wakes = 0;                      // distinct clock times at which microframes were carried
};

uint64_t digest(const Bytes& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

std::string describe(const StreamingFake::Packet& packet) {
    std::ostringstream text;
    text << std::hex << int(packet.endpoint) << std::dec << " @" << packet.microframe << " " << packet.data.size()
         << " bytes #" << std::hex << digest(packet.data);
    return text.str();
}

// A bus with the streaming fake, on a manual clock of its own, paced as given.
class PacedBus {
public:
    explicit PacedBus(MicroframePacing pacing) {
        bus.emplace(pacing);
        pdo = bus->plug(device);
        usbtest::PoolUrb urb =
            usbtest::selectConfigurationRequest(device.endpointZero.config, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
        EXPECT_EQ(usbtest::submit(pdo, urb.get()), STATUS_SUCCESS);
        configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
        const USBD_INTERFACE_INFORMATION* bulkRecord = usbtest::recordsOf(*urb)[3];
        bulkOut = bulkRecord->Pipes[0].PipeHandle;
        bulkIn = bulkRecord->Pipes[1].PipeHandle;
    }

    void step(uint64_t microframes) { clock.advance(km::Nanoseconds(microframes) * kMicroframe); }

    // A request on endpoint 0 (the device descriptor); its status.
    NTSTATUS control() {
        uint8_t descriptor[18] = {};
        _URB_CONTROL_DESCRIPTOR_REQUEST r = usbtest::descriptorRequest(
            URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
        return usbtest::submit(pdo, &r);
    }

    USBD_PIPE_HANDLE select(UCHAR interfaceNumber, UCHAR alternate) {
        usbtest::SelectInterfaceRequest request(configuration, interfaceNumber, alternate, 1);
        EXPECT_EQ(usbtest::submit(pdo, request.urb()), STATUS_SUCCESS);
        return alternate ? request.pipe(0).PipeHandle : nullptr;
    }

    // A transfer whose completions are traced, then handed to `then`.
    Transfer& transfer(int id, std::function<void(Transfer&)> then = {}) {
        transfers.push_back(std::make_unique<Transfer>(pdo, id, log));
        Transfer& t = *transfers.back();
        t.onComplete = [this, then](Transfer& self) {
            record(self);
            if (then) then(self);
        };
        return t;
    }

    // A last request brings the device up to date, then the device leaves.
    Trace finish() {
        control();
        Trace trace;
        trace.microframes = device.microframes;
        trace.wakes = std::set<km::Nanoseconds>(device.microframeTimes.begin(), device.microframeTimes.end()).size();
        for (const auto* packets : {&device.in, &device.out, &device.bulk})
            for (const StreamingFake::Packet& packet : *packets) trace.packets.push_back(describe(packet));
        bus->unplug(device);
        bus.reset();
        trace.completions = completions;
        return trace;
    }

    km::ManualClock clock;
    km::ClockScope scope{clock};
    StreamingFake device;
    std::vector<Completion> log;
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<std::string> completions;
    std::optional<usb::Bus> bus;  // last: it ends before the transfers it completes
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    USBD_PIPE_HANDLE bulkOut = nullptr;
    USBD_PIPE_HANDLE bulkIn = nullptr;

private:
    void record(Transfer& t) {
        const Completion& c = log.back();
        std::ostringstream text;
        text << "transfer " << c.id << " after microframe " << c.microframe << " status " << std::hex << c.status
             << " usbd " << c.usbd << std::dec;
        if (t.urb().UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            text << " errors " << t.iso().ErrorCount << " packets";
            for (ULONG i = 0; i < t.iso().NumberOfPackets; ++i)
                text << " " << t.packet(i).Length << "/" << std::hex << t.packet(i).Status << std::dec;
            text << " #" << std::hex << digest(t.buffer());
        } else {
            const ULONG moved = t.urb().UrbBulkOrInterruptTransfer.TransferBufferLength;
            text << " moved " << moved << " #" << std::hex
                 << digest(Bytes(t.buffer().begin(), t.buffer().begin() + std::min<size_t>(moved, t.buffer().size())));
        }
        completions.push_back(text.str());
    }
};

bool ended(const Transfer& t) {
    const NTSTATUS status = t.irp()->IoStatus.Status;
    return status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
}

// Capture and playback as the driver's engine streams: three transfers of 8
// packets each way, resubmitted from their completions; playback packets copy
// the last capture lengths. The device's capture lengths vary by microframe.
void streamBothWays(PacedBus& b) {
    b.device.inLength = [](uint64_t microframe, size_t room) {
        return uint32_t(std::min<size_t>(room, 40 + (microframe * 7) % 17));
    };
    const USBD_PIPE_HANDLE out = b.select(1, 1);
    const USBD_PIPE_HANDLE in = b.select(2, 1);
    auto lengths = std::make_shared<std::vector<ULONG>>(8, 48);
    auto counter = std::make_shared<uint8_t>(0);
    auto buildPlayback = [out, lengths, counter](Transfer& t) {
        t.isochronous(out, false, *lengths);
        for (uint8_t& byte : t.buffer()) byte = ++*counter;
    };
    for (int i = 0; i < 3; ++i) {
        Transfer& capture = b.transfer(i, [in, lengths](Transfer& t) {
            if (ended(t)) return;
            for (ULONG p = 0; p < 8; ++p) (*lengths)[p] = t.packet(p).Length;
            t.isochronous(in, true, std::vector<ULONG>(8, 1024));
            t.submit();
        });
        capture.isochronous(in, true, std::vector<ULONG>(8, 1024));
        EXPECT_EQ(capture.submit(), STATUS_PENDING);
    }
    for (int i = 0; i < 3; ++i) {
        Transfer& playback = b.transfer(10 + i, [buildPlayback](Transfer& t) {
            if (ended(t)) return;
            buildPlayback(t);
            t.submit();
        });
        buildPlayback(playback);
        EXPECT_EQ(playback.submit(), STATUS_PENDING);
    }
    for (uint64_t microframes : {1, 5, 100, 0, 37, 2000, 0, 3}) {
        if (microframes == 0)
            EXPECT_EQ(b.control(), STATUS_SUCCESS);
        else
            b.step(microframes);
    }
}

struct Scenario {
    const char* name;
    std::function<void(PacedBus&)> run;
};

const Scenario kScenarios[] = {
    {"StreamingBothWaysWithRequestsOnEndpointZeroBetween", streamBothWays},
    {"ACancelMidTransferKeepsThePacketsCarriedBeforeIt",
     [](PacedBus& b) {
         const USBD_PIPE_HANDLE in = b.select(2, 1);
         Transfer& t = b.transfer(1);
         t.isochronous(in, true, std::vector<ULONG>(40, 1024));
         EXPECT_EQ(t.submit(), STATUS_PENDING);
         b.step(5);
         IoCancelIrp(t.irp());
         b.step(3);
     }},
    {"ANewAlternateSettingMidTransfer",
     [](PacedBus& b) {
         const USBD_PIPE_HANDLE out = b.select(1, 1);
         Transfer& t = b.transfer(1);
         t.isochronous(out, false, std::vector<ULONG>(40, 96));
         for (size_t i = 0; i < t.buffer().size(); ++i) t.buffer()[i] = uint8_t(i * 13);
         EXPECT_EQ(t.submit(), STATUS_PENDING);
         b.step(4);
         b.select(1, 0);
         b.step(2);
     }},
    {"BulkThroughNaksInBothDirections",
     [](PacedBus& b) {
         b.select(2, 1);  // an isochronous setting keeps the clock running too
         b.device.bulkAnswers = {{usb::PacketResult::Nak, 0},
                                 {usb::PacketResult::Nak, 0},
                                 {usb::PacketResult::Ok, 512},
                                 {usb::PacketResult::Nak, 0},
                                 {usb::PacketResult::Ok, 100}};
         Transfer& in = b.transfer(1);
         in.bulk(b.bulkIn, true, 2048);
         EXPECT_EQ(in.submit(), STATUS_PENDING);
         b.step(3);
         b.step(9);
         Transfer& out = b.transfer(2);
         out.bulk(b.bulkOut, false, 1500);
         for (size_t i = 0; i < out.buffer().size(); ++i) out.buffer()[i] = uint8_t(i);
         EXPECT_EQ(out.submit(), STATUS_PENDING);
         b.step(6);
     }},
    {"ARefusalFromInsideACompletionRoutine",
     [](PacedBus& b) {
         const USBD_PIPE_HANDLE in = b.select(2, 1);
         Transfer& refused = b.transfer(2);
         Transfer& first = b.transfer(1, [&refused, in](Transfer&) {
             refused.isochronous(in, false, {64});  // the wrong direction for the pipe
             refused.submit();
         });
         first.isochronous(in, true, std::vector<ULONG>(8, 1024));
         EXPECT_EQ(first.submit(), STATUS_PENDING);
         b.step(20);
     }},
    {"TheDeviceLeavesFromItsIdleHookMidTransfer",
     [](PacedBus& b) {
         const USBD_PIPE_HANDLE in = b.select(2, 1);
         Transfer& t = b.transfer(1);
         t.isochronous(in, true, std::vector<ULONG>(40, 1024));
         EXPECT_EQ(t.submit(), STATUS_PENDING);
         b.step(6);
         bool left = false;
         b.device.endpointZero.onIdle = [&b, &left] {
             if (std::exchange(left, true)) return;
             b.device.endpointZero.port->deviceDisconnected();
         };
         b.control();
         b.step(2);
         b.device.endpointZero.onIdle = nullptr;
     }},
    {"ABulkInTheDeviceSaysItWillNakUntilAMicroframe",
     [](PacedBus& b) {
         b.device.bulkInQuietBefore = uint64_t(b.clock.now() / kMicroframe) + 60;
         b.device.bulkAnswers = {{usb::PacketResult::Ok, 100}};
         Transfer& in = b.transfer(1);
         in.bulk(b.bulkIn, true, 512);
         EXPECT_EQ(in.submit(), STATUS_PENDING);
         b.step(100);
     }},
    {"ASelectedSettingWithNothingQueuedStillRunsTheDevicesClock",
     [](PacedBus& b) {
         b.select(2, 1);
         b.step(1000);
     }},
};

Trace traceOf(const Scenario& scenario, MicroframePacing pacing) {
    PacedBus bus(pacing);
    scenario.run(bus);
    return bus.finish();
}

TEST(MicroframePacing, BothPacingsCarryTheSamePacketsAndCompleteTheSameTransfersInTheSameMicroframes) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        const Trace every = traceOf(scenario, MicroframePacing::EveryMicroframe);
        const Trace whenDue = traceOf(scenario, MicroframePacing::WhenDue);
        ASSERT_FALSE(every.microframes.empty());
        EXPECT_EQ(whenDue.microframes, every.microframes);
        EXPECT_EQ(whenDue.packets, every.packets);
        EXPECT_EQ(whenDue.completions, every.completions);
    }
}

TEST(MicroframePacing, WhenDueWakesOnlyForCompletionsAndRequestsWhileStreaming) {
    const Trace every = traceOf(kScenarios[0], MicroframePacing::EveryMicroframe);
    const Trace whenDue = traceOf(kScenarios[0], MicroframePacing::WhenDue);
    EXPECT_EQ(every.wakes, every.microframes.size()) << "one tick per microframe";
    // One tick per 8-packet transfer boundary (both directions share them),
    // the one that started the clock, and the three requests on endpoint 0.
    EXPECT_LE(whenDue.wakes, whenDue.microframes.size() / 8 + 5);
    EXPECT_GE(whenDue.wakes, whenDue.microframes.size() / 8);
}

TEST(MicroframePacing, WhenDueCarriesAnIdleSettingsMicroframesInShortBatches) {
    const Trace whenDue = traceOf(kScenarios[7], MicroframePacing::WhenDue);
    ASSERT_EQ(whenDue.microframes.size(), 1000u);
    EXPECT_LE(whenDue.wakes, 1000u / 80 + 3) << "at most 10 ms apart";
    EXPECT_GE(whenDue.wakes, 1000u / 80);
}

TEST(MicroframePacing, WhenDueSleepsThroughTheNaksADeviceForetold) {
    const Trace every = traceOf(kScenarios[6], MicroframePacing::EveryMicroframe);
    const Trace whenDue = traceOf(kScenarios[6], MicroframePacing::WhenDue);
    ASSERT_EQ(every.completions.size(), 1u) << "the transfer ends once the device answers";
    EXPECT_EQ(whenDue.completions, every.completions);
    // Its submission, the microframe the device answers in, and nothing for the 60 NAKs before it.
    EXPECT_LE(whenDue.wakes, 4u);
}

// A device serializes its calls under a lock of its own, and leaves the bus
// from its idle hook holding it (as the simulated device does after a
// firmware update's detach); the tick meanwhile holds the schedule's lock
// and waits for the device's in microframe(). The departure must not wait
// for the schedule, or neither thread ever goes on.
TEST(MicroframePacing, ADeviceLeavingUnderItsOwnLockWhileATickWaitsForItGoesOn) {
    PacedBus paced(MicroframePacing::WhenDue);
    std::timed_mutex deviceLock;
    std::atomic<bool> leaving{false};
    std::atomic<bool> tickInside{false};
    bool tickWaitedForTheDevice = false;
    paced.device.onMicroframe = [&](uint64_t) {
        if (!leaving.load()) return;
        tickInside.store(true);
        if (deviceLock.try_lock_for(std::chrono::seconds(5)))
            deviceLock.unlock();
        else
            tickWaitedForTheDevice = true;  // lets go, so the test ends
    };
    paced.device.endpointZero.onIdle = [&] {
        std::lock_guard held(deviceLock);
        leaving.store(true);
        for (int i = 0; i < 5000 && !tickInside.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        paced.device.endpointZero.port->deviceDisconnected();
    };
    Transfer& poll = paced.transfer(1);
    poll.bulk(paced.bulkIn, true, kBulkMaxPacket);
    ASSERT_EQ(poll.submit(), STATUS_PENDING) << "a NAKed bulk IN keeps the schedule ticking";

    std::thread control([&] { paced.control(); });
    while (!leaving.load()) std::this_thread::yield();
    paced.step(1);
    control.join();

    EXPECT_TRUE(tickInside.load()) << "the tick reached the device while it was leaving";
    EXPECT_FALSE(tickWaitedForTheDevice) << "the departure waited for the schedule's lock";
    EXPECT_TRUE(ended(poll)) << "the gone device's transfer ended";
    paced.bus.reset();
}

}  // namespace
}  // namespace isotest
