// Fuzz target: what a device may send on bulk IN, through the real bus and
// UsbDevice's bulk IN completion to the adapter's side of the seam. The fuzz
// bytes are a script of device answers of any length and any bytes (more
// than the host's room is babble, a part packet may end one) and of time
// passing; the MIDI transport runs on the manual clock meanwhile. Once the
// script ends, time passes until every answer has been taken, then the
// transport is stopped and the device object deleted.
//
// What must hold, whatever the bytes: exactly the whole 4-byte packets that
// fitted the host's room are handed up, in order, each with the cable of its
// byte 0; the transfers still go back to the bus at the end; the stop
// returns; and afterwards the pool and the I/O manager hold what they held
// before.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "device/descriptors.h"
#include "device/simulated_device.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_memory.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/clock.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/usb/bus.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "midi_bulk_in_fuzz: %s\n", what);
    std::abort();
}

class Bytes {
public:
    explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
    bool empty() const { return at_ >= data_.size(); }
    uint8_t next() { return empty() ? 0 : data_[at_++]; }

private:
    std::span<const uint8_t> data_;
    size_t at_ = 0;
};

// The adapter's side: every packet handed up, checked as it comes.
class Receiver final : public UsbStreamClient {
public:
    ULONG GetCurrentRate() override { return 44100; }
    ULONG GetBufferFrames() override { return 256; }
    void OnMidiInPacket(ULONG cable, const ULONG* packet) override {
        if (!packet) fail("a packet handed up without its word");
        if (cable != ((*packet & 0xFF) >> 4)) fail("the cable is not byte 0's high nibble");
        words.push_back(*packet);
    }
    std::vector<ULONG> words;
};

constexpr size_t kRoom = device::kBulkMaxPacket;  // the driver's slice: one maximum packet
constexpr size_t kLongestAnswer = 2 * kRoom + 5;

void session(std::span<const uint8_t> data) {
    Bytes bytes(data);
    auto& clock = static_cast<km::ManualClock&>(km::clock());
    device::SimulatedDevice simulated({}, [] { return uint64_t(km::clock().now() / 1000); });
    usb::Bus bus;
    PDEVICE_OBJECT physical = bus.plug(simulated);
    if (!physical) fail("the bus refused the device");
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT functional = nullptr;
    if (IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &functional) != STATUS_SUCCESS)
        fail("no device object");
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(functional, physical);
    Receiver receiver;
    std::vector<ULONG> expected;
    {
        auto* usb = new (NonPagedPool, velmo::kUsbObjectTag) UsbKovu(functional, physical, lower, &receiver);
        if (usb->Init() != STATUS_SUCCESS) fail("the simulated device did not start");
        if (usb->StartMidiIn() != STATUS_SUCCESS) fail("the MIDI IN side did not start");
        size_t answers = 0;
        while (!bytes.empty()) {
            const uint8_t op = bytes.next();
            if (op & 1) {
                clock.advance(km::Nanoseconds(125 * ((op >> 1) % 16 + 1)) * km::kMicrosecond);
                continue;
            }
            const size_t length = (size_t(op >> 1) << 8 | bytes.next()) % (kLongestAnswer + 1);
            std::vector<uint8_t> answer(length);
            for (uint8_t& b : answer) b = bytes.next();
            // A zero-length answer is the device having nothing: a NAK.
            if (answer.empty()) continue;
            simulated.queueRawMidiIn(answer);
            ++answers;
            const size_t fitted = answer.size() < kRoom ? answer.size() : kRoom;
            for (size_t at = 0; at + 4 <= fitted; at += 4) {
                ULONG word = 0;
                std::memcpy(&word, answer.data() + at, 4);
                expected.push_back(word);
            }
        }
        // The bus takes one answer a microframe.
        clock.advance(km::Nanoseconds(125 * (answers + 8)) * km::kMicrosecond);
        if (receiver.words != expected) fail("what was handed up is not the whole packets that arrived");
        // Nothing the device said ended the session: the bus still asks.
        const uint64_t polls = simulated.midiCounters().inPolls;
        clock.advance(km::kMillisecond);
        if (simulated.midiCounters().inPolls == polls) fail("the IN transfers stopped going back to the bus");
        if (usb->StopMidiIn() != STATUS_SUCCESS) fail("the stop failed");
        delete usb;
    }
    if (km::pool::liveAllocationsWithTag(velmo::kUsbObjectTag) != 0 ||
        km::pool::liveAllocationsWithTag(velmo::kUsbBufferTag) != 0 || km::liveIrps() != 0)
        fail("the USB layer did not give back what it took");
    IoDetachDevice(lower);
    IoDeleteDevice(functional);
    bus.unplug(simulated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static km::ManualClock clock;
    static km::ClockScope scope(clock);
    if (size > 8192) return 0;  // a longer script only makes the run longer
    const km::pool::Books before = km::pool::books();
    session({data, size});
    if (km::pool::books().liveAllocations != before.liveAllocations)
        fail("the pool holds more than before the device was plugged");
    return 0;
}
