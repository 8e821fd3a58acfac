// Test support for the bus's microframe schedule: a small device with two
// isochronous endpoints (OUT 0x01 on interface 1, IN 0x82 on interface 2,
// 1024 bytes, alternate setting 1) and two bulk endpoints (OUT 0x03, IN 0x84,
// 512 bytes, interface 3) that records every microframe call; transfers built
// and resubmitted the way the driver's engine does (its own request packets,
// a completion routine that keeps them); and a fixture on the manual clock
// that proves the bus gives back what it took.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/usb/bus.h"
#include "tests/usb/usb_test_support.h"

namespace isotest {

using usbtest::Bytes;

inline constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;
inline constexpr uint8_t kOut = 0x01;
inline constexpr uint8_t kIn = 0x82;
inline constexpr uint8_t kBulkOut = 0x03;
inline constexpr uint8_t kBulkIn = 0x84;
inline constexpr USHORT kIsoMaxPacket = 1024;
inline constexpr USHORT kBulkMaxPacket = 512;

// The far end: endpoint 0 from canned descriptors, data endpoints recorded.
class StreamingFake final : public usb::DeviceBackend {
public:
    StreamingFake();

    struct Packet {
        uint8_t endpoint;
        uint64_t microframe;
        Bytes data;  // OUT: what came; IN: what the device sent
    };

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override;
    void attach(usb::BusPort* port) override { endpointZero.attach(port); }
    void idle() override { endpointZero.idle(); }
    void microframe(uint64_t number) override;
    usb::PacketOutcome isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) override;
    void isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) override;
    usb::PacketOutcome bulkIn(uint8_t endpoint, std::span<uint8_t> data) override;
    usb::PacketOutcome bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;

    usbtest::FakeDevice endpointZero;
    std::vector<uint64_t> microframes;
    std::vector<km::Nanoseconds> microframeTimes;  // km::clock().now() at each microframe() call
    std::vector<Packet> in;
    std::vector<Packet> out;
    std::vector<Packet> bulk;  // both directions, IN with what was sent
    // Bytes the device sends in an IN packet (filled with the microframe's
    // low byte); default 48.
    std::function<uint32_t(uint64_t microframe, size_t room)> inLength;
    // Runs at the end of every microframe() call, under the schedule's lock.
    std::function<void(uint64_t microframe)> onMicroframe;
    // Bulk answers, consumed one per packet; empty: IN NAKs, OUT takes it.
    std::deque<usb::PacketOutcome> bulkAnswers;
    // Set: bulk IN is NAKed before this microframe, and the device says so
    // when the bus asks (bulkInQuietUntil).
    std::optional<uint64_t> bulkInQuietBefore;
    uint64_t bulkInQuietUntil(uint8_t endpoint, uint64_t number) override;
};

struct Completion {
    int id;
    uint64_t microframe;  // the tick that completed it ended this microframe
    NTSTATUS status;
    USBD_STATUS usbd;
    KIRQL irql;
    int depth;  // nested completion routines on this thread, this one included
    std::thread::id thread;
};

// One transfer of the test's driver: its own request packet and URB, reused.
class Transfer {
public:
    Transfer(PDEVICE_OBJECT target, int id, std::vector<Completion>& log);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // An isochronous URB: packet i has lengths[i] bytes, back to back.
    void isochronous(USBD_PIPE_HANDLE pipe, bool in, const std::vector<ULONG>& lengths);
    void bulk(USBD_PIPE_HANDLE pipe, bool in, ULONG length, bool shortOk = true);
    // Hands it to the bus with the completion routine; the status IoCallDriver returned.
    NTSTATUS submit();

    URB& urb() { return *reinterpret_cast<URB*>(storage_.data()); }
    _URB_ISOCH_TRANSFER& iso() { return urb().UrbIsochronousTransfer; }
    USBD_ISO_PACKET_DESCRIPTOR& packet(ULONG i) { return iso().IsoPacket[i]; }
    std::vector<uint8_t>& buffer() { return buffer_; }
    PIRP irp() const { return irp_; }
    bool pending() const { return pending_.load(); }
    int id() const { return id_; }

    // Runs inside the completion routine, at DISPATCH_LEVEL.
    std::function<void(Transfer&)> onComplete;

private:
    static NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context);

    PDEVICE_OBJECT target_;
    int id_;
    std::vector<Completion>& log_;
    PIRP irp_;
    std::vector<uint64_t> storage_;
    std::vector<uint8_t> buffer_;
    std::atomic<bool> pending_{false};  // written by the completion, on a lane thread on the real clock
};

// The microframe a clock reading falls in.
inline uint64_t microframeAt(km::Nanoseconds time) { return uint64_t(time / kMicroframe); }

// The bus on a manual clock with the streaming fake configured: interfaces 1
// and 2 at alternate setting 0, interface 3 (bulk) selected.
class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void step(uint64_t microframes = 1) { clock.advance(km::Nanoseconds(microframes) * kMicroframe); }
    uint64_t microframe() const { return microframeAt(clock.now()); }
    // Selects an alternate setting of interface 1 or 2; the pipe handle of its
    // endpoint (null at setting 0).
    USBD_PIPE_HANDLE select(UCHAR interfaceNumber, UCHAR alternate);
    Transfer& transfer(int id);

    km::ManualClock clock;
    km::ClockScope scope{clock};
    usbtest::RecordingListener listener;
    StreamingFake device;
    std::optional<usb::Bus> bus;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    USBD_PIPE_HANDLE bulkOut = nullptr;
    USBD_PIPE_HANDLE bulkIn = nullptr;
    std::vector<Completion> log;
    std::vector<std::unique_ptr<Transfer>> transfers;

private:
    usbtest::Books start_{};
};

}  // namespace isotest
