// The streaming rig: platform, driver and simulated device in one process, the
// device plugged in through a cable tap that notes every isochronous packet
// crossing it, on the manual clock (or the real one, for concurrency tests).
// With it, a wave client made of the adapter's public operations: it plays a
// counting ramp and checks that what it captures continues one.
//
// Used by the streaming tests and the soak (tools/soak). The rig's own calls
// run on the test's thread at passive level; the tap and the client's sink are
// called by the bus and the engine at dispatch level and keep their books
// under a mutex of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/simulated_device.h"
#include "driver/adapter/adapter_common.h"
#include "driver/adapter/mixing_engine.h"
#include "driver/usb/usb_kovu.h"
#include "platform/km/clock.h"
#include "platform/machine/machine.h"
#include "platform/usb/device_backend.h"

namespace velmo::testing {

inline constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;

// One isochronous packet as it crossed the cable.
struct CablePacket {
    uint64_t microframe = 0;
    uint32_t bytes = 0;
    bool silent = false;  // every byte zero
};

// Passes everything between the bus and the device, counting the audio bytes
// each way and, while recording, noting each packet (and the playback bytes).
// Can stand in for the device's capture endpoint with packets of a test's own.
class CableTap final : public usb::DeviceBackend {
public:
    // Decides one capture packet: fills up to data.size() bytes, says how many.
    using CaptureSource = std::function<usb::PacketOutcome(uint64_t microframe, std::span<uint8_t> data)>;

    // Sees every isochronous packet as it crosses: its endpoint, microframe
    // and where in the host's transfer buffer it lies (at dispatch level, on
    // the bus's clock thread, under the tap's lock).
    using PacketWatch = std::function<void(uint8_t endpoint, uint64_t microframe, const uint8_t* data)>;

    explicit CableTap(usb::DeviceBackend& device) : device_(device) {}

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override;
    void attach(usb::BusPort* port) override;
    void idle() override { device_.idle(); }
    void microframe(uint64_t number) override { device_.microframe(number); }
    usb::PacketOutcome isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) override;
    void isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) override;
    usb::PacketOutcome bulkIn(uint8_t endpoint, std::span<uint8_t> data) override {
        return device_.bulkIn(endpoint, data);
    }
    usb::PacketOutcome bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
        return device_.bulkOut(endpoint, data);
    }

    void record(bool on);
    void replaceCapture(CaptureSource source);
    void watch(PacketWatch watch);
    // The device leaves the bus as if the cable were pulled (passive level).
    void pull();

    std::vector<CablePacket> playbackPackets() const;
    std::vector<CablePacket> capturePackets() const;
    std::vector<uint8_t> playbackBytes() const;  // every playback byte sent while recording
    uint64_t playbackBytesTotal() const { return playbackTotal_.load(); }
    uint64_t captureBytesTotal() const { return captureTotal_.load(); }

private:
    usb::DeviceBackend& device_;
    usb::BusPort* port_ = nullptr;
    mutable std::mutex mutex_;
    bool recording_ = false;
    CaptureSource capture_;
    PacketWatch watch_;
    std::vector<CablePacket> playback_;
    std::vector<CablePacket> captured_;
    std::vector<uint8_t> playbackBytes_;
    std::atomic<uint64_t> playbackTotal_{0};
    std::atomic<uint64_t> captureTotal_{0};
};

struct RigOptions {
    device::Config device;
    bool manualClock = true;
};

class StreamingRig {
public:
    explicit StreamingRig(RigOptions options = {});
    ~StreamingRig();
    StreamingRig(const StreamingRig&) = delete;
    StreamingRig& operator=(const StreamingRig&) = delete;

    // Plugs the device in; the driver starts during the call. The start status.
    NTSTATUS start();
    void unplug();

    machine::Machine& machine() { return machine_; }
    device::SimulatedDevice& device() { return *device_; }
    CableTap& tap() { return *tap_; }
    km::ManualClock& clock() { return *machine_.manualClock(); }
    // Null until started and after removal.
    IAdapterCommon* adapter();
    // Its mixing engine, which starts and stops the USB streaming engine, and
    // that USB layer; null when adapter() is.
    MixingEngine* engine();
    const UsbKovu* usb();

    // Moves the manual clock on by `duration` (whole microframes).
    void advance(km::Nanoseconds duration);
    // Runs `operation` on a thread of its own at passive level and, on the
    // manual clock, moves time on a microframe at a time until it returns, as
    // real time would pass while a driver call waits for the bus. Aborts the
    // process when more than `limit` of device time passes first.
    void whileTimePasses(const std::function<void()>& operation);

    // The adapter's operations as their callers make them.
    void startStreaming() { engine()->StartStopStreaming(1); }
    void stopStreaming();  // waits for the drain: time passes meanwhile
    // The stop on the calling thread, whose waits let the manual clock's time pass.
    void stopStreamingOnThisThread() { engine()->StartStopStreaming(0); }
    void setPower(LONG deviceState);  // ditto, for a device power request

private:
    machine::Machine machine_;
    std::unique_ptr<device::SimulatedDevice> device_;
    std::unique_ptr<CableTap> tap_;
    bool plugged_ = false;
};

// A counting ramp of device frames: frame n carries n + 1 on the left and its
// complement on the right, so no frame of it is silent and every frame tells
// which one it is.
struct Ramp {
    static void write(uint32_t* samples, uint64_t first, ULONG frames);
    // The frame number a frame carries, or -1 when it is not a ramp frame.
    static int64_t frameOf(const uint32_t* frame);
};

// Follows a stream of device frames that should be silence, then a ramp
// continuing without a gap; counts what breaks it.
class RampFollower {
public:
    void take(const uint32_t* samples, ULONG frames);
    uint64_t rampFrames() const { return rampFrames_; }
    uint64_t leadingSilence() const { return leadingSilence_; }
    uint64_t breaks() const { return breaks_; }
    const std::string& firstBreak() const { return firstBreak_; }

private:
    bool started_ = false;
    int64_t next_ = 0;
    uint64_t at_ = 0;
    uint64_t rampFrames_ = 0;
    uint64_t leadingSilence_ = 0;
    uint64_t breaks_ = 0;
    std::string firstBreak_;
};

// A wave client made of the adapter's public operations, used as a wave
// stream uses them: both directions' channels enabled (the first client
// starts the engine), its playback half refilled with the ramp every time the
// adapter has taken it, every capture half it is handed passed to a follower.
// It also notes the device side's current half at every call, to show that
// the halves switch strictly in turn. Its sinks run at dispatch level under
// the adapter's buffer lock.
class RampClient {
public:
    explicit RampClient(IAdapterCommon& adapter);
    ~RampClient();
    RampClient(const RampClient&) = delete;
    RampClient& operator=(const RampClient&) = delete;

    // Registers the sinks and enables the channels (streaming starts).
    void start();
    // Disables the channels (the last client stops the engine, so time must
    // pass meanwhile) and unregisters the sinks.
    void stop(StreamingRig& rig);
    // The same on the calling thread: on the manual clock the stop's waits
    // let the time they need pass themselves, so nothing depends on how two
    // threads are scheduled.
    void stopOnThisThread();

    struct Figures {
        uint64_t playbackHalves = 0;
        uint64_t captureHalves = 0;
        uint64_t halvesOutOfTurn = 0;  // a half taken twice in a row, either direction
        uint64_t rampFramesPlayed = 0;
        uint64_t capturedRampFrames = 0;
        uint64_t captureBreaks = 0;
        std::string firstCaptureBreak;
    };
    Figures figures() const;

private:
    class Side;
    void playbackHalf();
    void captureHalf();

    IAdapterCommon& adapter_;
    std::unique_ptr<Side> playback_;
    std::unique_ptr<Side> capture_;
    mutable std::mutex mutex_;
    bool started_ = false;
    uint64_t nextFrame_ = 0;
    LONG lastHalf_[2] = {-1, -1};
    Figures figures_;
    RampFollower follower_;
};

// What the pool and the I/O manager hold, to prove that a start and stop (or a
// removal) gives back everything it took.
struct Holdings {
    SIZE_T allocations = 0;
    SIZE_T bytes = 0;
    LONG irps = 0;
    static Holdings now();
    bool operator==(const Holdings&) const = default;
};
std::string describe(const Holdings& holdings);

}  // namespace velmo::testing
