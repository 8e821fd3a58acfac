// What a second of streamed audio costs: the whole driver streaming on the
// simulated device on the manual clock - bus microframes, the device's
// endpoints with playback looped back into capture, the isochronous engine,
// the adapter's mixing and a wave client in both directions - one device
// second per iteration. `real_time_factor` is the process's CPU seconds per
// second of audio (below 1: faster than the audio plays); `audio_bytes` is
// what crossed the cable both ways in that second.
#include <benchmark/benchmark.h>

#include "device/config.h"
#include "tests/streaming/streaming_rig.h"

namespace {

using velmo::testing::RampClient;
using velmo::testing::RigOptions;
using velmo::testing::StreamingRig;

void StreamOneSecond(benchmark::State& state) {
    const ULONG rate = ULONG(state.range(0));
    const ULONG code = ULONG(state.range(1));
    RigOptions options;
    options.device.analog.capture = device::CaptureSource::Loopback;
    StreamingRig rig(std::move(options));
    if (rig.start() != STATUS_SUCCESS || !rig.adapter()->ChangeSampleRate(rate, 0) ||
        !rig.adapter()->SetLatencyCode(code, 0)) {
        state.SkipWithError("the driver did not start on the simulated device");
        return;
    }
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(km::kSecond);  // past the start, into the steady state

    const uint64_t bytesBefore = rig.tap().playbackBytesTotal() + rig.tap().captureBytesTotal();
    for (auto _ : state) rig.advance(km::kSecond);
    const uint64_t bytes = rig.tap().playbackBytesTotal() + rig.tap().captureBytesTotal() - bytesBefore;

    state.counters["real_time_factor"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["audio_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    if (client.figures().captureBreaks != 0) state.SkipWithError("the looped-back audio broke");
    client.stop(rig);
}

BENCHMARK(StreamOneSecond)
    ->ArgNames({"rate", "latency"})
    ->Args({192000, 2})
    ->Args({48000, 6})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
