// The mixing engine's work for one device half-buffer: FillPlaybackBuffer plus
// ProcessCaptureBuffer, each inside LockBuffers as the isochronous engine
// calls them, with both wave streams and the ASIO driver (two inputs, two
// outputs) active, over halves of 8192 frames (latency code 20 at 192 kHz).
// The real driver runs on the simulated device in this process; the wave
// streams' buffer sinks only keep their half bookkeeping, so the time is the
// engine's.
//
// The baseline is a plain memcpy of the bytes those two calls deliver: the
// device playback half, the wave capture half, the ASIO input half and the
// queued ASIO output block, 64 KiB each. Both are timed in alternating
// batches in the same loop; the counter vs_baseline is the ratio of their
// median batch times. Reported times are the operation's own, per half-buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/faults.h"
#include "driver/adapter/mixing_engine.h"
#include "tests/support/rig.h"
#include "tests/support/signals.h"

namespace {

constexpr ULONG kFrames = 8192;
constexpr size_t kHalfBytes = size_t(kFrames) * velmo::kDeviceFrameBytes;
constexpr size_t kDelivered = 4;  // halves' worth of bytes the two calls write as output
constexpr int kBatch = 8;
constexpr uintptr_t kUserView = 0x00007A5000000000;

// The wave stream's half bookkeeping without its format conversion.
class HalfSink final : public IStreamBufferSink {
public:
    HalfSink(IAdapterCommon& adapter, ULONG direction) : adapter_(adapter), direction_(direction) {}
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS ServiceBuffer(ULONG) override {
        const ULONG half = halves_++ % 2 == 0 ? 1 : 0;
        if (direction_ == velmo::kPlayback)
            adapter_.SetClientHalf(velmo::kPlayback, velmo::kWaveClient, half);
        else
            adapter_.BufferSwitched(velmo::kWaveClient, half);
        return STATUS_SUCCESS;
    }

private:
    IAdapterCommon& adapter_;
    ULONG direction_;
    ULONG halves_ = 0;
};

struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char, Free>;
// The tests' noise, on a cache line of its own.
Bytes noise(size_t bytes) {
    Bytes data(static_cast<unsigned char*>(std::aligned_alloc(64, bytes)));
    const std::vector<uint8_t> samples = velmo::testing::noiseFrames(uint32_t(bytes), 1, 12345);
    std::memcpy(data.get(), samples.data(), bytes);
    return data;
}

using Clock = std::chrono::steady_clock;

template <typename Work>
double TimeBatch(Work& work) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        work();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median of per-batch times: the machine may be shared, and a burst of other
// work should move the ratio as little as possible.
double Median(std::vector<double> times) {
    if (times.empty()) return 0;
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    return times[times.size() / 2];
}

void BM_EngineHalf(benchmark::State& state) {
    velmo::testing::Rig rig;
    if (rig.start() != STATUS_SUCCESS || !rig.adapter()) {
        state.SkipWithError("the driver did not start");
        return;
    }
    // The benchmark is the isochronous engine: the device refuses to open its
    // playback interface (SET_INTERFACE 1 to setting 1), so the real one never runs.
    rig.device().faults().add(device::Fault::stall(device::RequestMatch{0x01, 0x0B, 1, 1}).always());
    IAdapterCommon& adapter = *rig.adapter();
    MixingEngine& engine = *adapter.Engine();
    adapter.ChangeSampleRate(192000, 0);
    adapter.SetLatencyCode(20, 0);
    if (adapter.GetBufferFrames() != kFrames) {
        state.SkipWithError("no 8192-frame halves");
        return;
    }

    HalfSink playback(adapter, velmo::kPlayback), capture(adapter, velmo::kCapture);
    adapter.SetBufferSink(velmo::kPlayback, &playback);
    adapter.SetBufferSink(velmo::kCapture, &capture);
    adapter.EnableClientChannels(velmo::kWaveClient, 0, 0, 2, 1);
    adapter.EnableClientChannels(velmo::kWaveClient, 1, 1, 2, 1);
    // The ASIO driver's layout: one region per channel, inputs first, halves
    // back to back, stride 1.
    if (!engine.AttachClientView(reinterpret_cast<PVOID>(kUserView))) {
        state.SkipWithError("the shared pool took no client view");
        return;
    }
    for (ULONG entry = 0; entry < 4; ++entry)
        for (ULONG half = 0; half < 2; ++half)
            adapter.SetChannelBuffer(velmo::kAsioClient, entry < 2, entry % 2, half, 1,
                                     reinterpret_cast<PVOID>(kUserView + entry * 8 * kFrames + half * 4 * kFrames));
    adapter.SetClientRunState(velmo::kAsioClient, 3, 3, 1);

    // Audio everywhere, so that no loop meets a half of zeros.
    for (ULONG half = 0; half < 2; ++half) {
        Bytes samples = noise(kHalfBytes);
        std::memcpy(adapter.GetDeviceBuffer(velmo::kCapture, half), samples.get(), kHalfBytes);
        std::memcpy(adapter.GetClientBuffer(velmo::kPlayback, half)->data, samples.get(), kHalfBytes);
    }
    std::memcpy(engine.SharedPool(), noise(kDelivered * kHalfBytes).get(), kDelivered * kHalfBytes);

    ULONG half = 0;
    auto operation = [&] {
        engine.LockBuffers();
        engine.FillPlaybackBuffer(half);
        engine.BufferSwitched(velmo::kPlayback, half);
        engine.UnlockBuffers();
        engine.LockBuffers();
        engine.ProcessCaptureBuffer(half);
        engine.SetClientHalf(velmo::kCapture, velmo::kDeviceClient, half);
        engine.UnlockBuffers();
        half = 1 - half;
    };
    Bytes source = noise(kDelivered * kHalfBytes);
    Bytes destination = noise(kDelivered * kHalfBytes);
    auto baseline = [&] {
        for (size_t i = 0; i < kDelivered; ++i)
            std::memcpy(destination.get() + i * kHalfBytes, source.get() + i * kHalfBytes, kHalfBytes);
        // The copies must happen: the buffer counts as read from here.
        benchmark::DoNotOptimize(destination.get());
    };
    for (int i = 0; i < 4; ++i) operation();  // the ASIO queue in its steady state

    std::vector<double> operationTimes, baselineTimes;
    for (auto _ : state) {
        const double op = TimeBatch(operation);
        baselineTimes.push_back(TimeBatch(baseline));
        operationTimes.push_back(op);
        state.SetIterationTime(op / kBatch);
    }
    state.counters["vs_baseline"] = Median(operationTimes) / Median(baselineTimes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDelivered * kHalfBytes));

    adapter.SetClientRunState(velmo::kAsioClient, 3, 3, 0);
    adapter.SetBufferSink(velmo::kPlayback, nullptr);
    adapter.SetBufferSink(velmo::kCapture, nullptr);
    adapter.EnableClientChannels(velmo::kWaveClient, 0, 0, 2, 0);
    adapter.EnableClientChannels(velmo::kWaveClient, 1, 1, 2, 0);
}

BENCHMARK(BM_EngineHalf)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
