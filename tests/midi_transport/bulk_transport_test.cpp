// The USB layer's bulk MIDI transport on the simulated device through the real
// bus, on the manual clock: what the bulk IN transfers hand up (whole event
// packets only, the cable from byte 0), the send timer's pace of one packet per
// run, back-pressure from a device that NAKs, the stops, and every allocation
// failure at a start. What crossed the bus is read at the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/descriptors.h"
#include "device/variants.h"
#include "driver/usb/usb_memory.h"
#include "tests/driver_usb/usb_stack.h"
#include "tests/midi_transport/event_packets.h"
#include "tests/support/pool_failure.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& packets) {
    std::vector<uint8_t> out;
    for (uint32_t p : packets)
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(p >> (8 * b)));
    return out;
}

// The simulated device on the stack's manual clock, so its MIDI ports keep
// the bus's time.
class MidiUsb {
public:
    explicit MidiUsb(device::Config config = {})
        : device_(std::move(config), [] { return uint64_t(km::clock().now() / km::kMicrosecond); }), stack_(device_) {}

    NTSTATUS init() { return stack_.init(); }
    UsbKovu& usb() { return stack_.usb(); }
    device::SimulatedDevice& device() { return device_; }
    UsbStack& stack() { return stack_; }
    std::vector<ReceivedMidiPacket>& received() { return stack_.adapter().midiIn; }

    uint64_t nowUs() { return uint64_t(stack_.clock().now() / km::kMicrosecond); }
    void advanceUs(uint64_t us) { stack_.clock().advance(km::Nanoseconds(us) * km::kMicrosecond); }
    void advanceToUs(uint64_t us) { stack_.clock().advanceTo(km::Nanoseconds(us) * km::kMicrosecond); }
    // A call that may wait for the bus, with device time passing meanwhile.
    NTSTATUS passing(const std::function<NTSTATUS()>& call, const char* what) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        whileTimePasses(
            &stack_.clock(), [&] { status = call(); }, what);
        return status;
    }
    NTSTATUS stopIn() {
        return passing([this] { return usb().StopMidiIn(); }, "StopMidiIn");
    }
    NTSTATUS stopOut() {
        return passing([this] { return usb().StopMidiOut(); }, "StopMidiOut");
    }

private:
    device::SimulatedDevice device_;
    UsbStack stack_;
};

struct Books {
    SIZE_T liveAllocations;
    LONG liveIrps;
    static Books now() { return {km::pool::books().liveAllocations, km::liveIrps()}; }
    bool operator==(const Books&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Books& b) {
    return os << b.liveAllocations << " allocations, " << b.liveIrps << " request packets";
}

// Bulk IN ------------------------------------------------------------------------------------

struct InCase {
    const char* name;
    std::vector<uint8_t> answer;  // one bulk IN packet as the device sends it
    std::vector<ReceivedMidiPacket> delivered;
};

std::vector<uint8_t> manyPackets(size_t count) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < count; ++i) words.push_back(packet(0x09, 0x90, uint8_t(i & 0x7F), 0x40));
    return bytesOf(words);
}
std::vector<ReceivedMidiPacket> manyDelivered(size_t count) {
    std::vector<ReceivedMidiPacket> out;
    for (size_t i = 0; i < count; ++i) out.push_back({0, packet(0x09, 0x90, uint8_t(i & 0x7F), 0x40)});
    return out;
}

const InCase kInCases[] = {
    {"TenBytesDeliverTwoPacketsAndDropTheRest",
     {0x09, 0x90, 0x3C, 0x64, 0x18, 0x81, 0x3C, 0x00, 0x0F, 0xF8},
     {{0, packet(0x09, 0x90, 0x3C, 0x64)}, {1, packet(0x18, 0x81, 0x3C, 0x00)}}},
    {"FirstByte39IsCableThree", {0x39, 0x90, 0x3C, 0x64}, {{3, packet(0x39, 0x90, 0x3C, 0x64)}}},
    {"ThreeBytesAreNoPacket", {0x09, 0x90, 0x3C}, {}},
    {"AFullMaximumPacket", manyPackets(128), manyDelivered(128)},
    // The device claims more than the bus had room for: what fitted arrived.
    {"BabbleKeepsTheWholePacketsThatFitted", manyPackets(130), manyDelivered(128)},
};

void PrintTo(const InCase& c, std::ostream* os) { *os << c.name; }

class BulkIn : public ::testing::TestWithParam<InCase> {};

TEST_P(BulkIn, HandsUpEveryWholePacketThatArrivedAndGoesOnListening) {
    const InCase& c = GetParam();
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const Books before = Books::now();
    sim.device().queueRawMidiIn(c.answer);
    ASSERT_EQ(sim.usb().StartMidiIn(), STATUS_SUCCESS);
    sim.advanceUs(2000);
    EXPECT_EQ(sim.received(), c.delivered);

    // The transfer went back to the bus: the next answer is heard too.
    sim.received().clear();
    const std::vector<uint8_t> next = bytesOf({packet(0x1B, 0xB1, 0x07, 0x7F)});
    sim.device().queueRawMidiIn(next);
    sim.advanceUs(2000);
    EXPECT_EQ(sim.received(), (std::vector<ReceivedMidiPacket>{{1, packet(0x1B, 0xB1, 0x07, 0x7F)}}));

    EXPECT_EQ(sim.stopIn(), STATUS_SUCCESS);
    EXPECT_FALSE(sim.usb().MidiInRunning());
    EXPECT_EQ(Books::now(), before) << "the IN set and its four transfers are gone";
}

INSTANTIATE_TEST_SUITE_P(MidiTransport, BulkIn, ::testing::ValuesIn(kInCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MidiTransport, FourInTransfersWaitOnADeviceWithNothingToSay) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const LONG irpsBefore = km::liveIrps();
    const uint32_t resetsBefore = sim.device().usbState().pipeResets(device::kMidiInEndpoint);
    ASSERT_EQ(sim.usb().StartMidiIn(), STATUS_SUCCESS);
    EXPECT_EQ(sim.device().usbState().pipeResets(device::kMidiInEndpoint), resetsBefore + 1);
    EXPECT_EQ(km::liveIrps(), irpsBefore + 4);
    const uint64_t polls = sim.device().midiCounters().inPolls;
    sim.advanceUs(1000);
    EXPECT_GT(sim.device().midiCounters().inPolls, polls) << "the bus keeps asking";
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.stopIn(), STATUS_SUCCESS);
    const uint64_t stoppedAt = sim.device().midiCounters().inPolls;
    sim.advanceUs(1000);
    EXPECT_EQ(sim.device().midiCounters().inPolls, stoppedAt) << "nothing is asked after the stop";
}

// Bulk OUT -----------------------------------------------------------------------------------

TEST(MidiTransport, ThreePacketsQueuedAtOnceLeaveOverThreeSuccessiveTimerRuns) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const std::vector<uint32_t> words = {packet(0x0F, 0xF8), packet(0x0F, 0xFA), packet(0x0F, 0xFC)};
    for (ULONG w : words) ASSERT_TRUE(sim.usb().QueueMidiOutWord(&w));
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    const uint64_t start = sim.nowUs();

    // The first run comes 1 ms after the start, the next ones every 200 us.
    sim.advanceToUs(start + 999);
    EXPECT_FALSE(sim.usb().IsMidiOutQueueEmpty()) << "nothing taken before the first run";
    EXPECT_TRUE(sim.device().midiReceived().empty());
    sim.advanceToUs(start + 1001);
    EXPECT_FALSE(sim.usb().IsMidiOutQueueEmpty()) << "one packet per run: two still queued";
    sim.advanceToUs(start + 1201);
    EXPECT_FALSE(sim.usb().IsMidiOutQueueEmpty()) << "one still queued";
    sim.advanceToUs(start + 1401);
    EXPECT_TRUE(sim.usb().IsMidiOutQueueEmpty());
    sim.advanceUs(2000);
    EXPECT_EQ(sim.device().midiReceived(), bytesOf(words)) << "one transfer each, in order";
    EXPECT_EQ(sim.device().midiCounters().packetsTaken, 3u);
    EXPECT_EQ(sim.stopOut(), STATUS_SUCCESS);
}

TEST(MidiTransport, StoppingOutWithNothingInFlightReturnsWithoutWaiting) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const Books before = Books::now();
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    sim.advanceUs(5000);  // the timer runs with nothing to send
    const km::Nanoseconds at = sim.stack().clock().now();
    EXPECT_EQ(sim.usb().StopMidiOut(), STATUS_SUCCESS);  // on this thread: a wait would let time pass
    EXPECT_EQ(sim.stack().clock().now(), at);
    EXPECT_EQ(Books::now(), before);
    sim.advanceUs(5000);
    EXPECT_EQ(sim.device().midiCounters().packetsTaken, 0u);
}

TEST(MidiTransport, StopsOfAStoppedDirectionAndNullWordsAreRefused) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    EXPECT_EQ(statusText(sim.usb().StopMidiIn()), statusText(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(statusText(sim.usb().StopMidiOut()), statusText(STATUS_INVALID_PARAMETER));
    EXPECT_FALSE(sim.usb().QueueMidiOutWord(nullptr));
    EXPECT_TRUE(sim.usb().IsMidiOutQueueEmpty());
}

TEST(MidiTransport, PacketsQueuedWhileStoppedLeaveAfterTheNextStart) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    ASSERT_EQ(sim.stopOut(), STATUS_SUCCESS);
    const ULONG word = packet(0x1C, 0xC1, 0x05);
    ASSERT_TRUE(sim.usb().QueueMidiOutWord(&word));
    sim.advanceUs(5000);
    EXPECT_TRUE(sim.device().midiReceived().empty());
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    sim.advanceUs(5000);
    EXPECT_EQ(sim.device().midiReceived(), bytesOf({word}));
    EXPECT_EQ(sim.stopOut(), STATUS_SUCCESS);
}

// A host far faster than the wire: the device's buffer fills, it NAKs, four
// transfers wait at the bus and the rest in the send queue. Nothing is lost,
// and the port sends at exactly the wire rate.
TEST(MidiTransport, ADeviceThatNaksGetsEveryByteInOrderAtTheWireRate) {
    device::Config config;
    config.midiPorts.outputBufferBytes = 16;
    MidiUsb sim(config);
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    std::vector<uint32_t> words;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 200; ++i) {
        const uint8_t cable = uint8_t(i % 2);
        words.push_back(packet(uint8_t(cable << 4 | 0x09), uint8_t(0x90 | cable), uint8_t(i & 0x7F), 0x64));
    }
    for (ULONG w : words) ASSERT_TRUE(sim.usb().QueueMidiOutWord(&w));
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    // 100 notes of 3 bytes a cable: 96 ms on the wire, with room to spare.
    sim.advanceUs(150000);
    EXPECT_TRUE(sim.usb().IsMidiOutQueueEmpty());
    EXPECT_GT(sim.device().midiCounters().outNaks, 0u) << "the device had to hold the host back";
    EXPECT_EQ(sim.device().midiReceived(), bytesOf(words));
    for (uint8_t cable : {0, 1}) {
        const std::vector<device::MidiWireByte> sent = sim.device().midiSent(cable);
        ASSERT_EQ(sent.size(), 300u) << "cable " << int(cable);
        for (size_t i = 0; i < sent.size(); ++i) {
            const uint32_t w = words[2 * (i / 3) + cable];
            ASSERT_EQ(sent[i].byte, uint8_t(w >> (8 * (1 + i % 3)))) << "cable " << int(cable) << " byte " << i;
            if (i > 0) {
                ASSERT_EQ(sent[i].time - sent[i - 1].time, device::kMidiByteMicroseconds) << i;
            }
        }
    }
    EXPECT_EQ(sim.stopOut(), STATUS_SUCCESS);
}

// A stop while four transfers wait at a device that NAKs: they are cancelled
// and their packets were never half sent.
TEST(MidiTransport, StoppingOutCancelsTransfersTheDeviceHoldsBack) {
    device::Config config;
    config.midiPorts.outputBufferBytes = 3;
    MidiUsb sim(config);
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const Books before = Books::now();
    for (int i = 0; i < 20; ++i) {
        const ULONG w = packet(0x09, 0x90, uint8_t(i), 0x64);
        ASSERT_TRUE(sim.usb().QueueMidiOutWord(&w));
    }
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    sim.advanceUs(3000);
    EXPECT_EQ(sim.stopOut(), STATUS_SUCCESS);
    EXPECT_EQ(Books::now().liveIrps, before.liveIrps);
    EXPECT_EQ(sim.device().midiReceived().size() % 4, 0u);
    EXPECT_FALSE(sim.usb().IsMidiOutQueueEmpty()) << "what was never claimed stays queued";
}

// Starting and failing ------------------------------------------------------------------------

TEST(MidiTransport, WithoutBulkPipesEitherStartIsAnInvalidHandleAndTakesNothing) {
    MidiUsb sim(*device::variantByName("no-midi"));
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const Books before = Books::now();
    EXPECT_EQ(statusText(sim.usb().StartMidiIn()), statusText(STATUS_INVALID_HANDLE));
    EXPECT_EQ(statusText(sim.usb().StartMidiOut()), statusText(STATUS_INVALID_HANDLE));
    EXPECT_EQ(Books::now(), before);
}

struct StartCase {
    const char* name;
    NTSTATUS (UsbDevice::*start)();
    NTSTATUS (UsbDevice::*stop)();
};

const StartCase kStarts[] = {
    {"In", &UsbDevice::StartMidiIn, &UsbDevice::StopMidiIn},
    {"Out", &UsbDevice::StartMidiOut, &UsbDevice::StopMidiOut},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartFailures : public ::testing::TestWithParam<StartCase> {};

// Every allocation of a start (the set, its buffer, each transfer's record,
// request packet and URB, the pipe reset's URB) failed in turn: the start
// reports STATUS_INSUFFICIENT_RESOURCES, keeps nothing and leaves the
// direction stopped, so a later start works.
TEST_P(StartFailures, EachAllocationFailureIsReportedAndUndone) {
    const StartCase& c = GetParam();
    uint64_t failures = 0;
    for (uint64_t nth = 1;; ++nth) {
        MidiUsb sim;
        ASSERT_EQ(sim.init(), STATUS_SUCCESS);
        const Books before = Books::now();
        NTSTATUS status;
        bool fired;
        {
            FailureSwitch failing(nth);
            status = (sim.usb().*c.start)();
            fired = km::pool::failureFired();
        }
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_GT(failures, 5u) << "a set of four transfers takes more allocations than that";
            sim.passing([&] { return (sim.usb().*c.stop)(); }, "stop");
            EXPECT_EQ(Books::now(), before);
            break;
        }
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " failed");
        EXPECT_EQ(statusText(status), statusText(STATUS_INSUFFICIENT_RESOURCES));
        EXPECT_EQ(Books::now(), before) << "the failed start kept something";
        EXPECT_FALSE(sim.usb().MidiInRunning() || sim.usb().MidiOutRunning());
        EXPECT_EQ((sim.usb().*c.start)(), STATUS_SUCCESS) << "a later start works";
        sim.passing([&] { return (sim.usb().*c.stop)(); }, "stop");
        EXPECT_EQ(Books::now(), before);
        ++failures;
        ASSERT_LT(nth, 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(MidiTransport, StartFailures, ::testing::ValuesIn(kStarts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MidiTransport, DeletingTheDeviceObjectWithBothDirectionsRunningStopsThem) {
    MidiUsb sim;
    const Books before = Books::now();
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    ASSERT_EQ(sim.usb().StartMidiIn(), STATUS_SUCCESS);
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    const ULONG w = packet(0x0F, 0xF8);
    ASSERT_TRUE(sim.usb().QueueMidiOutWord(&w));
    sim.advanceUs(3000);
    whileTimePasses(
        &sim.stack().clock(), [&] { sim.stack().destroy(); }, "UsbKovu deletion");
    EXPECT_EQ(Books::now(), before);
    const uint64_t polls = sim.device().midiCounters().inPolls;
    sim.advanceUs(3000);
    EXPECT_EQ(sim.device().midiCounters().inPolls, polls);
}

// The cable pulled with both directions running: the IN transfers come back
// with the device gone and retire, the timer's submissions are refused and
// their packets dropped, and both stops still end with nothing left.
TEST(MidiTransport, ADeviceThatLeavesTheBusRetiresEveryTransfer) {
    MidiUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    for (int i = 0; i < 10; ++i) {
        const ULONG w = packet(0x09, 0x90, uint8_t(i), 0x40);
        ASSERT_TRUE(sim.usb().QueueMidiOutWord(&w));
    }
    // The USB layer's own books: the bus lets go of its records of the device as it leaves.
    auto usbBooks = [] {
        return std::vector<SIZE_T>{km::pool::liveAllocationsWithTag(kUsbObjectTag),
                                   km::pool::liveAllocationsWithTag(kUsbBufferTag), SIZE_T(km::liveIrps())};
    };
    const std::vector<SIZE_T> before = usbBooks();
    ASSERT_EQ(sim.usb().StartMidiIn(), STATUS_SUCCESS);
    ASSERT_EQ(sim.usb().StartMidiOut(), STATUS_SUCCESS);
    sim.advanceUs(1500);
    sim.stack().bus().unplug(sim.device());
    sim.advanceUs(5000);
    EXPECT_TRUE(sim.usb().IsMidiOutQueueEmpty()) << "the timer went on and its packets were dropped";
    const SIZE_T received = sim.device().midiReceived().size();
    EXPECT_LT(received, 40u);
    EXPECT_EQ(sim.usb().StopMidiOut(), STATUS_SUCCESS);
    EXPECT_EQ(sim.usb().StopMidiIn(), STATUS_SUCCESS);
    EXPECT_EQ(usbBooks(), before) << "objects, buffers, request packets";
}

}  // namespace
}  // namespace velmo::testing
