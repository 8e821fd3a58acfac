// The mixing engine's fixture: the real driver started on the simulated device
// through plug and play, with the engine's three kinds of caller played by the
// test the way they will call it. The isochronous engine switches halves under
// LockBuffers; a wave stream registers a buffer sink and enables its channels;
// the ASIO driver places its buffers inside the shared pool by addresses of
// its own view of it and sets its run state. The client's view of the shared
// pool is attached at kUserView, as the map property attaches the address it
// mapped the pool at; nothing lives there, so an ASIO address the engine
// forgot to translate faults at once.
//
// The test is the isochronous engine, calling the mixing engine's per-half
// operations itself: the device refuses to open its playback streaming
// interface, so the USB streaming engine never runs and nothing but the test
// calls them. A test that wants the real start and
// stop lifts that with letStreamingRun().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/device_control.h"
#include "driver/adapter/mixing_engine.h"
#include "tests/support/rig.h"

namespace enginetest {

inline constexpr uintptr_t kUserView = 0x00007A5000000000;
inline constexpr ULONG kPoolBytes = velmo::kPoolBytes;
inline constexpr ULONG kPoolSamples = kPoolBytes / 4;
inline constexpr ULONG kHalfSamples = velmo::kPoolFramesPerHalf * 2;
// What a buffer is filled with before the engine runs, so that a sample it
// left alone shows.
inline constexpr LONG kDirt = 0x5A5A5A5A;

// Interleaved stereo frames of device samples.
using Frames = std::vector<LONG>;

// Sample i of channel c of a pattern that names its source: distinct per
// channel, per frame and per `seed`.
Frames pattern(ULONG frames, LONG seed);
// Samples that overflow when added to pattern(…) or to each other, on both sides.
Frames loud(ULONG frames, LONG sign);
// The saturating sum, computed the plain way.
LONG saturate(int64_t value);
Frames sum(const Frames& a, const Frames& b);

// "" when `count` samples of channel c at `actual` (stride in samples) equal
// channel c of `expected`; otherwise where they first differ.
std::string mismatch(const LONG* actual, ULONG stride, const Frames& expected, ULONG channel, ULONG count);
// Both channels of an interleaved half.
std::string mismatch(const LONG* half, const Frames& expected, ULONG frames);

// A wave stream's half of the exchange, as the wave stream's ServiceBuffer
// does it (the format conversion replaced by the test's callback): half 1
// first after run or stop, then alternating; playback then tells the adapter
// which half it filled, capture which one it took.
class WaveStream final : public IStreamBufferSink {
public:
    // The rig may start after the stream is made: the adapter is looked up
    // by the state changes (passive level) and kept for ServiceBuffer.
    WaveStream(velmo::testing::Rig& rig, ULONG direction) : rig_(rig), direction_(direction) {}
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    // Not counted: the stream lives as long as the test.
    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS ServiceBuffer(ULONG argument) override;

    // The state changes in the order the wave stream makes its calls.
    void run();
    void pause();
    void stop();

    // Playback: writes the stream's next half into the wave client's half.
    // Capture: receives the wave client's half the stream takes.
    std::function<void(ULONG half, std::span<LONG> samples)> onService;
    ULONG services() const { return services_; }

private:
    void enable(ULONG on);
    IAdapterCommon& adapter() {
        if (!adapter_) adapter_ = rig_.adapter();
        return *adapter_;
    }

    velmo::testing::Rig& rig_;
    IAdapterCommon* adapter_ = nullptr;
    ULONG direction_;
    ULONG halves_ = 0;
    ULONG services_ = 0;
    bool registered_ = false;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Looked up once at passive level: the rig's look-up takes a mutex. The
    // adapter for what its callers (wave streams, property requests) do; the
    // engine for the half switches, the table and the pools.
    IAdapterCommon& adapter() { return *adapter_; }
    MixingEngine& engine() { return *adapter_->Engine(); }
    ULONG frames() { return adapter().GetBufferFrames(); }

    LONG* deviceHalf(ULONG direction, ULONG half) {
        return static_cast<LONG*>(engine().GetDeviceBuffer(direction, half));
    }
    LONG* waveHalf(ULONG direction, ULONG half) {
        return static_cast<LONG*>(engine().GetClientBuffer(direction, half)->data);
    }
    LONG* shared(ULONG byteOffset) { return reinterpret_cast<LONG*>(engine().SharedPool() + byteOffset); }
    velmo::ChannelRecord& record(ULONG direction, ULONG client, ULONG channel) {
        return *engine().GetChannelRecord(direction, client, channel);
    }

    // The settings word as the control panel changes it: read, change, apply.
    void setWord(ULONG offset, ULONG value);

    // The isochronous engine's half switches.
    void playbackHalf(ULONG half);
    void captureHalf(ULONG half, const Frames& received);

    // The ASIO driver. Its buffers lie as it lays them out: one region per
    // channel, inputs first, half 0 then half 1, one sample apart (stride 1).
    static ULONG asioOffset(ULONG capture, ULONG channel, ULONG half, ULONG frames);
    PVOID userAddress(int64_t byteOffset) { return reinterpret_cast<PVOID>(kUserView + uint64_t(byteOffset)); }
    void placeAsio(ULONG capture, ULONG channel, ULONG half, int64_t byteOffset, ULONG stride = 1);
    void placeAllAsio();
    void runAsio(ULONG playbackMask, ULONG captureMask, ULONG run) {
        adapter().SetClientRunState(velmo::kAsioClient, playbackMask, captureMask, run);
    }
    LONG* asioBuffer(ULONG capture, ULONG channel, ULONG half) {
        return shared(asioOffset(capture, channel, half, frames()));
    }
    void writeAsioOutput(ULONG half, const Frames& samples);
    // "" when both ASIO input channels of `half` hold `expected`.
    std::string asioInputMismatch(ULONG half, const Frames& expected);

    // SET_INTERFACE requests the device has seen that open streaming interface 2 (capture),
    // which every start of the USB streaming engine sends first.
    size_t streamingStarts();
    bool interfacesOpen();
    void letStreamingRun() { rig.device().faults().clear(); }
    // Runs `operation` on a thread of its own while device time passes, one
    // microframe at a time: stopping the streaming engine waits for its
    // transfers to retire.
    void whileTimePasses(const std::function<void()>& operation);

    velmo::testing::Rig rig;
    IAdapterCommon* adapter_ = nullptr;
};

}  // namespace enginetest
