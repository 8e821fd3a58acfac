// The streaming rig, its cable tap, the ramp and the ramp client (see
// streaming_rig.h). The tap and the client's sinks run at dispatch level on
// the bus's and the engine's threads and only touch their own books under
// their mutexes; everything else runs on the test's thread at passive level.
#include "tests/streaming/streaming_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "driver/device_extension.h"
#include "driver/driver_entry.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {

namespace {

// An empty span counts as all zero, so a zero-length packet is recorded as silent.
bool allZero(std::span<const uint8_t> data) {
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

// Bit 7 of a USB endpoint address gives the direction: 0x81 is an IN endpoint, 0x01 an OUT
// endpoint.
bool isIn(uint8_t endpoint) { return (endpoint & 0x80) != 0; }

}  // namespace

// Cable tap ----------------------------------------------------------------------------------

usb::ControlOutcome CableTap::control(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    return device_.control(setup, data);
}

// The port is kept for pull(). The lock ends before the device is called, so mutex_ is never held
// across the device's own attach.
void CableTap::attach(usb::BusPort* port) {
    {
        std::lock_guard lock(mutex_);
        port_ = port;
    }
    device_.attach(port);
}

usb::PacketOutcome CableTap::isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) {
    // The device's own packet goes on being made, so its clock and counters
    // keep running, even when the test's replaces it.
    usb::PacketOutcome outcome = device_.isochronousIn(endpoint, number, data);
    std::lock_guard lock(mutex_);
    // The watcher sees the bytes the device made, before a replacement source overwrites them. It
    // runs with mutex_ held, so it must not call back into record(), watch() or the packet
    // getters, which take the same mutex.
    if (watch_) watch_(endpoint, number, data.data());
    if (capture_ && isIn(endpoint)) outcome = capture_(number, data);
    if (outcome.result == usb::PacketResult::Ok) {
        // Clamped to the buffer, so first(bytes) below stays in range: an outcome claiming 300
        // bytes for a 256-byte buffer counts as 256.
        const uint32_t bytes = std::min<uint32_t>(outcome.length, uint32_t(data.size()));
        captureTotal_.fetch_add(bytes);
        if (recording_) captured_.push_back({number, bytes, allZero(data.first(bytes))});
    }
    return outcome;
}

void CableTap::isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) {
    // Counted whether or not recording is on, and without the mutex, so a test can see audio
    // flowing without storing packets.
    playbackTotal_.fetch_add(data.size());
    {
        std::lock_guard lock(mutex_);
        if (watch_) watch_(endpoint, number, data.data());
        if (recording_) {
            playback_.push_back({number, uint32_t(data.size()), allZero(data)});
            // The payloads are run together without boundaries; the sizes in playback_, summed in
            // order, give where each packet begins.
            playbackBytes_.insert(playbackBytes_.end(), data.begin(), data.end());
        }
    }
    device_.isochronousOut(endpoint, number, data);
}

// Switching recording off or on again clears nothing: packets from an earlier stretch stay in
// front of the new ones.
void CableTap::record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

// An empty source gives the IN pipe back to the device, since isochronousIn() replaces the packet
// only when one is set.
void CableTap::replaceCapture(CaptureSource source) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(source);
}

void CableTap::watch(PacketWatch watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

// Reports a disconnect straight to the bus port, or does nothing if no port is attached. The rig's
// plugged_ flag is not touched, so unplug() still has its work to do afterwards. The port is
// copied out so that the bus is called without mutex_ held.
void CableTap::pull() {
    usb::BusPort* port;
    {
        std::lock_guard lock(mutex_);
        port = port_;
    }
    if (port) port->deviceDisconnected();
}

// Returns a copy made under the lock, so the caller can walk it while the bus goes on appending.
std::vector<CablePacket> CableTap::playbackPackets() const {
    std::lock_guard lock(mutex_);
    return playback_;
}

std::vector<CablePacket> CableTap::capturePackets() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

std::vector<uint8_t> CableTap::playbackBytes() const {
    std::lock_guard lock(mutex_);
    return playbackBytes_;
}

// Rig ------------------------------------------------------------------------------------------

StreamingRig::StreamingRig(RigOptions options)
    : machine_(machine::Options{options.manualClock, {}}),
      device_(std::make_unique<device::SimulatedDevice>(std::move(options.device),
                                                        [] { return uint64_t(km::clock().now() / 1000); })),
      tap_(std::make_unique<CableTap>(*device_)) {
    machine_.loadDriver(DriverEntry, kServiceName);
}

// Unplugging happens in the destructor's body, while tap_ and the device it refers to still exist;
// members are destroyed only after that.
StreamingRig::~StreamingRig() { unplug(); }

NTSTATUS StreamingRig::start() {
    if (!machine_.plug(*tap_)) return STATUS_INSUFFICIENT_RESOURCES;
    // Set before the start status is known: a device whose driver failed to start is still plugged
    // in and must be unplugged.
    plugged_ = true;
    const std::optional<pnp::DeviceNode> node = machine_.nodeOf(*tap_);
    return node ? node->startStatus : STATUS_NO_SUCH_DEVICE;
}

void StreamingRig::unplug() {
    // Makes a second call harmless, so a test may unplug by itself before the destructor does.
    if (!plugged_) return;
    machine_.unplug(*tap_);
    plugged_ = false;
}

// Looks the node up on every call instead of keeping a pointer, so the answer follows plugging and
// unplugging. Null means no node, or a node without a function device.
IAdapterCommon* StreamingRig::adapter() {
    const std::optional<pnp::DeviceNode> node = machine_.nodeOf(*tap_);
    if (!node || !node->functionDevice) return nullptr;
    return extensionOf(node->functionDevice)->adapter;
}

// Does nothing on the real clock, where a test has to sleep instead.
void StreamingRig::advance(km::Nanoseconds duration) {
    if (km::ManualClock* manual = machine_.manualClock()) manual->advance(duration);
}

void StreamingRig::whileTimePasses(const std::function<void()>& operation) {
    // The qualified name is needed: unqualified, it would find this one-argument member rather
    // than the support function.
    velmo::testing::whileTimePasses(machine_.manualClock(), operation, "streaming rig");
}

MixingEngine* StreamingRig::engine() {
    IAdapterCommon* common = adapter();
    return common ? common->Engine() : nullptr;
}

const UsbKovu* StreamingRig::usb() {
    MixingEngine* mixing = engine();
    return mixing ? mixing->Usb() : nullptr;
}

void StreamingRig::stopStreaming() {
    MixingEngine* mixing = engine();
    whileTimePasses([mixing] { mixing->StartStopStreaming(0); });
}

void StreamingRig::setPower(LONG deviceState) {
    PDEVICE_OBJECT physical = machine_.bus().physicalDeviceOf(*tap_);
    if (!physical) return;
    whileTimePasses([this, physical, deviceState] { machine_.pnp().setDevicePower(physical, deviceState); });
}

// Ramp -----------------------------------------------------------------------------------------

void Ramp::write(uint32_t* samples, uint64_t first, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
        // Numbered from 1 so that ramp frame 0 differs from silence: frame 0 is written as 1 and
        // 0xFFFFFFFE. The second channel holds the complement, which lets frameOf() recognise a
        // frame that was altered on the way.
        const uint32_t value = uint32_t(first + i + 1);
        samples[2 * i] = value;
        samples[2 * i + 1] = ~value;
    }
}

int64_t Ramp::frameOf(const uint32_t* frame) {
    // Silence and any frame whose channels are not complements give -1; the pair 5 and ~5 gives
    // frame 4.
    if (frame[0] == 0 || frame[1] != ~frame[0]) return -1;
    return int64_t(frame[0]) - 1;
}

// Checks that the stream is one unbroken ramp. Zeros before the first ramp frame are leading
// silence, and the ramp may begin at any number. at_ and next_ outlive the call, so a ramp may run
// across halves.
void RampFollower::take(const uint32_t* samples, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i, ++at_) {
        const uint32_t* frame = samples + 2 * i;
        const int64_t value = Ramp::frameOf(frame);
        if (!started_ && value < 0 && frame[0] == 0 && frame[1] == 0) {
            ++leadingSilence_;
            continue;
        }
        if (!started_ || value == next_) {
            if (value >= 0) {
                started_ = true;
                next_ = value + 1;
                ++rampFrames_;
                continue;
            }
        }
        // Only the first break is put into words. A jump counts once because the ramp is picked up
        // again from the new number: 10, 11, 15, 16 gives one break and three good frames. A frame
        // that is no ramp frame leaves next_ alone, so three silent frames inside the ramp count
        // as three breaks, and the ramp may then resume where it stopped.
        if (breaks_++ == 0)
            firstBreak_ = "frame " + std::to_string(at_) + " of the stream carries " + std::to_string(frame[0]) + "/" +
                          std::to_string(frame[1]) + ", ramp frame " + std::to_string(next_) + " expected";
        if (value >= 0) {
            started_ = true;
            next_ = value + 1;
        }
    }
}

// Ramp client ------------------------------------------------------------------------------------

class RampClient::Side final : public IStreamBufferSink {
public:
    Side(RampClient& owner, bool capture) : owner_(owner), capture_(capture) {}
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count is a constant because the RampClient owns both sides; a reference held by the
    // adapter does not keep a sink alive.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS ServiceBuffer(ULONG) override {
        if (capture_)
            owner_.captureHalf();
        else
            owner_.playbackHalf();
        return STATUS_SUCCESS;
    }

private:
    RampClient& owner_;
    bool capture_;
};

RampClient::RampClient(IAdapterCommon& adapter)
    : adapter_(adapter),
      playback_(std::make_unique<Side>(*this, false)),
      capture_(std::make_unique<Side>(*this, true)) {}

// Defined here, where Side is a complete type, as unique_ptr needs. It does not detach the sinks,
// so stop() or stopOnThisThread() must run before the client goes away.
RampClient::~RampClient() = default;

// The sinks go in before the channels are enabled, and their callbacks return early until started_
// is set. The figures and the follower are not reset here, so a second start adds to the first
// run's books.
void RampClient::start() {
    adapter_.SetBufferSink(kPlayback, playback_.get());
    adapter_.SetBufferSink(kCapture, capture_.get());
    // The first client's enable starts the engine, which clears every pool;
    // the first ramp half goes in after that, before the adapter takes it.
    adapter_.EnableClientChannels(kWaveClient, 0, 0, kChannels, 1);
    adapter_.EnableClientChannels(kWaveClient, 1, 0, kChannels, 1);
    adapter_.LockBuffers();
    {
        std::lock_guard lock(mutex_);
        const HalfBuffer* half = adapter_.GetClientBuffer(kPlayback, 0);
        const ULONG frames = adapter_.GetBufferFrames();
        Ramp::write(static_cast<uint32_t*>(half->data), 0, frames);
        // The first callback continues from here: with 256-frame halves, half 0 holds ramp frames
        // 0 to 255 and the next write begins at 256.
        nextFrame_ = frames;
        started_ = true;
    }
    adapter_.UnlockBuffers();
}

void RampClient::stop(StreamingRig& rig) {
    IAdapterCommon* adapter = &adapter_;
    rig.whileTimePasses([adapter] {
        adapter->EnableClientChannels(kWaveClient, 0, 0, kChannels, 0);
        adapter->EnableClientChannels(kWaveClient, 1, 0, kChannels, 0);
    });
    // The sinks are withdrawn only after both directions have been disabled.
    adapter_.SetBufferSink(kPlayback, nullptr);
    adapter_.SetBufferSink(kCapture, nullptr);
    std::lock_guard lock(mutex_);
    started_ = false;
}

// Makes the same calls as stop(), but directly on the caller's thread and without the rig passing
// time meanwhile.
void RampClient::stopOnThisThread() {
    adapter_.EnableClientChannels(kWaveClient, 0, 0, kChannels, 0);
    adapter_.EnableClientChannels(kWaveClient, 1, 0, kChannels, 0);
    adapter_.SetBufferSink(kPlayback, nullptr);
    adapter_.SetBufferSink(kCapture, nullptr);
    std::lock_guard lock(mutex_);
    started_ = false;
}

// The adapter has mixed the wave half into the device's next playback half
// and cleared it: the next part of the ramp goes in for the half after.
void RampClient::playbackHalf() {
    std::lock_guard lock(mutex_);
    // Before start() has written the first half, nextFrame_ is not yet set for this run, so a
    // callback arriving then must write nothing.
    if (!started_) return;
    // The device side still names the half it is leaving.
    const LONG leaving = LONG(adapter_.GetChannelRecord(kPlayback, kDeviceClient, 0)->currentHalf);
    // Successive callbacks should name different halves; the same one twice running means a turn
    // was skipped or repeated.
    if (leaving == lastHalf_[kPlayback]) ++figures_.halvesOutOfTurn;
    lastHalf_[kPlayback] = leaving;
    ++figures_.playbackHalves;
    const ChannelRecord* wave = adapter_.GetChannelRecord(kPlayback, kWaveClient, 0);
    // A currentHalf of kHalves or more names no half, so half 0 is used.
    const HalfBuffer* half = adapter_.GetClientBuffer(kPlayback, wave->currentHalf < kHalves ? wave->currentHalf : 0);
    const ULONG frames = adapter_.GetBufferFrames();
    Ramp::write(static_cast<uint32_t*>(half->data), nextFrame_, frames);
    nextFrame_ += frames;
    // Counts frames written, including the half from start(): with 256-frame halves it is 512
    // after the first callback.
    figures_.rampFramesPlayed = nextFrame_;
}

// A device capture half is complete and copied into the wave half.
void RampClient::captureHalf() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // The device side names the half it handed over last time (none yet at
    // the first).
    const LONG previous = LONG(adapter_.GetChannelRecord(kCapture, kDeviceClient, 0)->currentHalf);
    // The first callback has no earlier half to compare, so it skips this check and the update
    // below. captureHalves must therefore be raised only after both.
    if (figures_.captureHalves > 0 && previous == lastHalf_[kCapture]) ++figures_.halvesOutOfTurn;
    if (figures_.captureHalves > 0) lastHalf_[kCapture] = previous;
    ++figures_.captureHalves;
    const ChannelRecord* wave = adapter_.GetChannelRecord(kCapture, kWaveClient, 0);
    const HalfBuffer* half = adapter_.GetClientBuffer(kCapture, wave->currentHalf < kHalves ? wave->currentHalf : 0);
    follower_.take(static_cast<const uint32_t*>(half->data), adapter_.GetBufferFrames());
}

RampClient::Figures RampClient::figures() const {
    std::lock_guard lock(mutex_);
    // The figures and the follower's results are read under one lock, so they belong to the same
    // moment.
    Figures out = figures_;
    out.capturedRampFrames = follower_.rampFrames();
    out.captureBreaks = follower_.breaks();
    out.firstCaptureBreak = follower_.firstBreak();
    return out;
}

// Holdings ---------------------------------------------------------------------------------------

Holdings Holdings::now() {
    const km::pool::Books books = km::pool::books();
    // Filled by position: allocations, bytes, then request packets.
    return {books.liveAllocations, books.liveBytes, km::liveIrps()};
}

std::string describe(const Holdings& holdings) {
    return std::to_string(holdings.allocations) + " allocations (" + std::to_string(holdings.bytes) + " bytes), " +
           std::to_string(holdings.irps) + " request packets";
}

}  // namespace velmo::testing
