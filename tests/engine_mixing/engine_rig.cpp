// The engine fixture's pieces: sample patterns and the plain saturating sum
// the tests compare against, the test's wave stream, and the isochronous
// engine's and the ASIO driver's calls as they make them. Test code: it may
// allocate, but never from the kernel pool, and never waits while it holds
// the adapter's buffer lock.
#include "tests/engine_mixing/engine_rig.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "device/faults.h"
#include "device/request_match.h"
#include "tests/support/time_passing.h"

namespace enginetest {

// Signs alternate from sample to sample, so both channels hold positive and negative values. Seed
// 1 starts 1000003, -1000004 in frame 0 and -1000005, 1000006 in frame 1.
Frames pattern(ULONG frames, LONG seed) {
    Frames out(size_t(frames) * 2);
    for (ULONG i = 0; i < frames; ++i)
        for (ULONG c = 0; c < 2; ++c) {
            // Computed in 64 bits, but the result must still fit a LONG: seeds up to 2147 do for
            // any half-buffer size.
            const int64_t magnitude = int64_t(seed) * 1000003 + int64_t(i) * 2 + c;
            out[size_t(i) * 2 + c] = LONG((i + c) % 2 ? -magnitude : magnitude);
        }
    return out;
}

Frames loud(ULONG frames, LONG seed) {
    static constexpr LONG kExtremes[] = {INT_MAX, INT_MIN, 2000000000, -2000000000, 1, -1, 1200000000, -1200000000};
    Frames out(size_t(frames) * 2);
    // Stepping by 3 through eight entries visits each before repeating. Even entries are positive
    // and odd ones negative, so each channel keeps one sign: seed 1 makes the left channel all
    // negative and the right all positive.
    for (size_t s = 0; s < out.size(); ++s) out[s] = kExtremes[(s * 3 + size_t(seed)) % 8];
    return out;
}

LONG saturate(int64_t value) { return LONG(value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value); }

Frames sum(const Frames& a, const Frames& b) {
    Frames out(a.size());
    // Widening one operand first keeps the addition from overflowing: INT_MAX + 1 reaches
    // saturate() intact and comes back as INT_MAX. `b` must be at least as long as `a`.
    for (size_t s = 0; s < a.size(); ++s) out[s] = saturate(int64_t(a[s]) + b[s]);
    return out;
}

// `actual` already points at the channel's own first sample, while `expected` is interleaved and
// needs at least 2 * count samples.
std::string mismatch(const LONG* actual, ULONG stride, const Frames& expected, ULONG channel, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        const LONG want = expected[size_t(i) * 2 + channel];
        const LONG got = actual[size_t(i) * stride];
        if (got != want)
            return "channel " + std::to_string(channel) + " frame " + std::to_string(i) + ": " + std::to_string(got) +
                   " where " + std::to_string(want) + " was expected";
    }
    return "";
}

std::string mismatch(const LONG* half, const Frames& expected, ULONG frames) {
    std::string left = mismatch(half, 2, expected, 0, frames);
    return left.empty() ? mismatch(half + 1, 2, expected, 1, frames) : left;
}

// Wave stream ----------------------------------------------------------------------------------

WaveStream::~WaveStream() {
    // A stream destroyed while still registered must withdraw its pointer, and the rig must
    // outlive it for this call.
    if (registered_ && adapter_) adapter_->SetBufferSink(direction_, nullptr);
}

LONG WaveStream::QueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IStreamBufferSink) {
        *object = static_cast<IStreamBufferSink*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WaveStream::ServiceBuffer(ULONG) {
    // halves_ is 0 after run(), giving half 1, then 0, then 1. The model has playback begin by
    // reading wave half 0, so the stream's first write goes to the other one.
    const ULONG half = halves_ % 2 == 0 ? 1 : 0;
    velmo::HalfBuffer* buffer = adapter().GetClientBuffer(direction_, half);
    const std::span<LONG> samples(static_cast<LONG*>(buffer->data), size_t(buffer->frames) * buffer->channels);
    // The callback runs before the adapter hears of the half, so playback samples are in place
    // when it is announced.
    if (onService) onService(half, samples);
    if (direction_ == velmo::kPlayback)
        adapter().SetClientHalf(velmo::kPlayback, velmo::kWaveClient, half);
    else
        adapter().BufferSwitched(velmo::kWaveClient, half);
    ++halves_;
    // Unlike halves_, this count is not reset by run() or stop(), so tests compare it before and
    // after a step.
    ++services_;
    return STATUS_SUCCESS;
}

void WaveStream::enable(ULONG on) {
    adapter().EnableClientChannels(velmo::kWaveClient, direction_ == velmo::kCapture, direction_, 2, on);
}

void WaveStream::run() {
    // Registering before enabling means the channels never become active without their stream;
    // stop() goes the other way round.
    adapter().SetBufferSink(direction_, this);
    registered_ = true;
    enable(1);
    halves_ = 0;
}

// The sink stays registered, so a paused stream is still serviced at each half switch.
void WaveStream::pause() { enable(0); }

void WaveStream::stop() {
    adapter().SetBufferSink(direction_, nullptr);
    registered_ = false;
    enable(0);
    halves_ = 0;
}

// Fixture ----------------------------------------------------------------------------------------

void EngineTest::SetUp() {
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    adapter_ = rig.adapter();
    ASSERT_NE(adapter_, nullptr);
    ASSERT_NE(adapter_->Engine(), nullptr);
    // What the map property does once the pool is mapped into the client's process.
    ASSERT_TRUE(engine().AttachClientView(reinterpret_cast<PVOID>(kUserView)));
    // SET_INTERFACE (USB 2.0, 9.4.10) of the playback interface to its streaming setting.
    rig.device().faults().add(device::Fault::stall(device::RequestMatch{0x01, 0x0B, 1, 1}).always());
}

void EngineTest::setWord(ULONG offset, ULONG value) {
    velmo::DeviceSettingsBlock block;
    // Reading the whole block first keeps the other words unchanged when it is applied.
    adapter().GetSettings(&block);
    block.set(offset, value);
    adapter().ApplySettings(&block);
}

void EngineTest::playbackHalf(ULONG half) {
    engine().LockBuffers();
    // Filling comes before the switch: what the wave stream writes during this call is heard in
    // the next playback half.
    engine().FillPlaybackBuffer(half);
    engine().BufferSwitched(velmo::kPlayback, half);
    engine().UnlockBuffers();
}

void EngineTest::captureHalf(ULONG half, const Frames& received) {
    // The USB layer copies what arrived into the half before it completes.
    std::copy(received.begin(), received.end(), deviceHalf(velmo::kCapture, half));
    engine().LockBuffers();
    engine().ProcessCaptureBuffer(half);
    engine().SetClientHalf(velmo::kCapture, velmo::kDeviceClient, half);
    engine().UnlockBuffers();
}

ULONG EngineTest::asioOffset(ULONG capture, ULONG channel, ULONG half, ULONG frames) {
    // Entries 0 and 1 are the inputs, 2 and 3 the outputs. With 256 frames, output channel 1, half
    // 1 lies at 3 * 2048 + 1024 = 7168 bytes.
    const ULONG entry = (capture ? 0 : 2) + channel;
    return entry * 8 * frames + half * 4 * frames;
}

// The offset is signed so that a test can also name an address before the pool, which the driver
// must refuse.
void EngineTest::placeAsio(ULONG capture, ULONG channel, ULONG half, int64_t byteOffset, ULONG stride) {
    adapter().SetChannelBuffer(velmo::kAsioClient, capture, channel, half, stride, userAddress(byteOffset));
}

// The layout depends on frames(), so place the buffers again after a latency change, or
// asioBuffer() will look elsewhere.
void EngineTest::placeAllAsio() {
    for (ULONG capture = 0; capture < 2; ++capture)
        for (ULONG channel = 0; channel < 2; ++channel)
            for (ULONG half = 0; half < 2; ++half)
                placeAsio(capture, channel, half, asioOffset(capture, channel, half, frames()));
}

// Splits interleaved frames into one buffer per channel; this relies on the placeAllAsio() layout.
void EngineTest::writeAsioOutput(ULONG half, const Frames& samples) {
    for (ULONG c = 0; c < 2; ++c) {
        LONG* buffer = asioBuffer(0, c, half);
        for (ULONG i = 0; i < frames(); ++i) buffer[i] = samples[size_t(i) * 2 + c];
    }
}

std::string EngineTest::asioInputMismatch(ULONG half, const Frames& expected) {
    std::string left = mismatch(asioBuffer(1, 0, half), 1, expected, 0, frames());
    return left.empty() ? mismatch(asioBuffer(1, 1, half), 1, expected, 1, frames()) : left;
}

bool EngineTest::interfacesOpen() {
    const auto& usb = rig.device().usbState();
    return usb.alternateSetting(1) == 1 && usb.alternateSetting(2) == 1;
}

void EngineTest::whileTimePasses(const std::function<void()>& operation) {
    velmo::testing::whileTimePasses(&rig.clock(), operation, "engine test");
}

// Counting the capture interface also catches a start that then fails on the refused playback
// interface.
size_t EngineTest::streamingStarts() {
    // SET_INTERFACE (USB 2.0, 9.4.10) of interface 2 to alternate setting 1.
    return rig.device().transcript().count(device::RequestMatch{0x01, 0x0B, 1, 2});
}

}  // namespace enginetest
