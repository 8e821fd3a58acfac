// What the simulated device costs the bus's clock thread: one microframe of a
// device streaming both ways, called as the bus calls it - microframe(), one
// OUT packet with the frames the clock plays in it, one IN packet of 1024
// bytes - at each rate family's top and bottom rate, with capture silent (the
// default device) and looped back. `core_pct` is what 8000 such microframes
// a second cost, in percent of one processor: the device's share of the
// clock thread on the real clock.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "device/descriptors.h"
#include "device/simulated_device.h"

namespace {

using device::CaptureSource;
using device::Config;
using device::SimulatedDevice;

bool ok(const usb::ControlOutcome& outcome) { return outcome.result == usb::TransferResult::Ok; }

// SET_CONFIGURATION 1, the rate, then both streaming interfaces at their
// streaming setting.
bool startStreaming(SimulatedDevice& device, uint32_t rate) {
    std::array<uint8_t, 4> hz = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)};
    const bool done = ok(device.control({0x00, 9, 1, 0, 0}, {})) &&
                      ok(device.control({0x21, device::kRequestCur, uint16_t(device::kSamplingFrequencyControl << 8),
                                         uint16_t(device::kClockSourceId << 8), 4},
                                        hz)) &&
                      ok(device.control({0x01, 11, 1, 1, 0}, {})) && ok(device.control({0x01, 11, 1, 2, 0}, {}));
    device.idle();
    return done && device.sampleRate() == rate;
}

void StreamingMicroframe(benchmark::State& state) {
    const auto rate = uint32_t(state.range(0));
    Config config;
    config.analog.capture = state.range(1) != 0 ? CaptureSource::Loopback : CaptureSource::Silence;
    SimulatedDevice device(config);
    if (!startStreaming(device, rate)) {
        state.SkipWithError("the device did not start streaming");
        return;
    }
    // Rates of both families divide into whole frames per microframe at 48
    // and 192 kHz: every OUT packet carries exactly what the clock plays.
    const uint32_t frames = rate / usb::kMicroframesPerSecond;
    constexpr size_t kPackets = 64;
    std::vector<uint8_t> out(kPackets * frames * device::kFrameBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + (i >> 3));
    std::vector<uint8_t> in(device::kIsoMaxPacket);

    uint64_t number = 0;
    for (auto _ : state) {
        device.microframe(number);
        const size_t packet = number % kPackets;
        device.isochronousOut(device::kPlaybackEndpoint, number,
                              {out.data() + packet * frames * device::kFrameBytes, frames * device::kFrameBytes});
        benchmark::DoNotOptimize(device.isochronousIn(device::kCaptureEndpoint, number, in));
        benchmark::ClobberMemory();
        device.clock().advance(125);
        ++number;
    }
    const auto& words = device.statusWords();
    if (words.get(device::StatusWord::PlaybackUnderruns) != 0 || words.get(device::StatusWord::CaptureOverruns) != 0 ||
        words.get(device::StatusWord::StreamFaults) != 0)
        state.SkipWithError("the device counted a fault: the benchmark is not streaming as the host does");
    state.counters["core_pct"] =
        benchmark::Counter(1.0 / (usb::kMicroframesPerSecond * 100.0),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(StreamingMicroframe)
    ->ArgNames({"rate", "loopback"})
    ->Args({48000, 0})
    ->Args({192000, 0})
    ->Args({48000, 1})
    ->Args({192000, 1})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
