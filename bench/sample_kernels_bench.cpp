// The engine's per-half kernels over one device half of 8192 frames: channel
// copy (unity and scaled), mix and clear, their pair forms, each set of vector
// loops by name, and every stream conversion in both directions.
//
// Every benchmark times its operation and a plain memcpy or memset of the
// bytes the operation writes, alternating batches of both in the same loop,
// and reports the ratio as the counter vs_baseline (1.0: as fast as the plain
// copy). The 16-bit conversions are also timed against libswresample
// converting the same data, as vs_swresample, when the library is present.
// Reported times are the operation's own, per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "driver/common/channel.h"
#include "driver/common/channel_kernels.h"
#include "driver/common/sample_format.h"

#if VELMO_HAVE_SWRESAMPLE
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

using velmo::Channel;

constexpr ULONG kFrames = 8192;
constexpr ULONG kSamples = kFrames * velmo::kDeviceChannels;
constexpr size_t kHalfBytes = size_t(kFrames) * velmo::kDeviceFrameBytes;
constexpr int kBatch = 8;  // calls per timed batch, so that clock reads cost little

// A 64-byte aligned buffer of noise: every kernel and its baseline see the
// same alignment.
struct Buffer {
    explicit Buffer(size_t bytes) : data(static_cast<unsigned char*>(std::aligned_alloc(64, Round(bytes)))) {
        unsigned state = unsigned(bytes) | 1;
        for (size_t i = 0; i < bytes; ++i) {
            state = state * 1664525u + 1013904223u;
            data.get()[i] = static_cast<unsigned char>(state >> 24);
        }
    }
    static size_t Round(size_t bytes) { return (bytes + 63) / 64 * 64; }
    LONG* samples() const { return reinterpret_cast<LONG*>(data.get()); }
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> data;
};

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

// Runs the operation and its yardsticks in alternating batches, reporting the
// operation's time per call and, per yardstick, the ratio of median batch
// times (operation over yardstick).
template <typename Operation, typename... Yardsticks>
void Compare(benchmark::State& state, size_t bytesWritten, Operation operation,
             std::initializer_list<const char*> names, Yardsticks... yardsticks) {
    std::vector<double> operationTimes;
    std::vector<double> yardstickTimes[sizeof...(Yardsticks)];
    for (auto _ : state) {
        const double op = TimeBatch(operation);
        size_t which = 0;
        ((yardstickTimes[which++].push_back(TimeBatch(yardsticks))), ...);
        operationTimes.push_back(op);
        state.SetIterationTime(op / kBatch);
    }
    const double median = Median(operationTimes);
    size_t which = 0;
    for (const char* name : names) {
        state.counters[name] = median / Median(yardstickTimes[which]);
        ++which;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesWritten));
}

// Channel operations -------------------------------------------------------------
//
// Mono: one channel of 8192 samples in a buffer of its own (stride 1), against
// a copy of its 32 KiB. Stereo: both channels of an interleaved half (stride
// 2), one call per channel as the engine makes them, against a copy of the
// whole 64 KiB half.

enum class Layout { Mono, Stereo };

struct ChannelBuffers {
    explicit ChannelBuffers(Layout layout)
        : stereo(layout == Layout::Stereo),
          bytes(stereo ? kHalfBytes : kFrames * sizeof(LONG)),
          source(bytes),
          destination(bytes) {}
    Channel Destination(ULONG channel) const {
        return stereo ? Channel{destination.samples() + channel, 2} : Channel{destination.samples(), 1};
    }
    Channel Source(ULONG channel) const {
        return stereo ? Channel{source.samples() + channel, 2} : Channel{source.samples(), 1};
    }
    ULONG Channels() const { return stereo ? 2 : 1; }

    bool stereo;
    size_t bytes;
    Buffer source;
    Buffer destination;
};

void BM_CopyChannel(benchmark::State& state, Layout layout, LONG gain) {
    ChannelBuffers b(layout);
    Compare(
        state, b.bytes,
        [&] {
            for (ULONG c = 0; c < b.Channels(); ++c)
                benchmark::DoNotOptimize(velmo::CopyChannel(b.Destination(c), b.Source(c), kFrames, gain));
        },
        {"vs_baseline"}, [&] { std::memcpy(b.destination.data.get(), b.source.data.get(), b.bytes); });
}

void BM_MixChannel(benchmark::State& state, Layout layout, LONG gain) {
    ChannelBuffers b(layout);
    Compare(
        state, b.bytes,
        [&] {
            for (ULONG c = 0; c < b.Channels(); ++c)
                benchmark::DoNotOptimize(velmo::MixChannel(b.Destination(c), b.Source(c), kFrames, gain));
        },
        {"vs_baseline"}, [&] { std::memcpy(b.destination.data.get(), b.source.data.get(), b.bytes); });
}

void BM_ClearChannel(benchmark::State& state, Layout layout) {
    ChannelBuffers b(layout);
    Compare(
        state, b.bytes,
        [&] {
            for (ULONG c = 0; c < b.Channels(); ++c) velmo::ClearChannel(b.Destination(c), kFrames);
        },
        {"vs_baseline"}, [&] { std::memset(b.destination.data.get(), 0, b.bytes); });
}

// Pairs: both channels of an interleaved half in one call, against the same
// 64 KiB copy. ClearFrames of an interleaved pair is the memset itself.

velmo::StereoView Interleaved(const Buffer& buffer) { return {{{buffer.samples(), 2}, {buffer.samples() + 1, 2}}}; }

void BM_CopyFrames(benchmark::State& state) {
    ChannelBuffers b(Layout::Stereo);
    Compare(
        state, b.bytes,
        [&] {
            benchmark::DoNotOptimize(velmo::CopyFrames(Interleaved(b.destination), Interleaved(b.source), kFrames));
        },
        {"vs_baseline"}, [&] { std::memcpy(b.destination.data.get(), b.source.data.get(), b.bytes); });
}

void BM_MixFrames(benchmark::State& state) {
    ChannelBuffers b(Layout::Stereo);
    Compare(
        state, b.bytes,
        [&] { benchmark::DoNotOptimize(velmo::MixFrames(Interleaved(b.destination), Interleaved(b.source), kFrames)); },
        {"vs_baseline"}, [&] { std::memcpy(b.destination.data.get(), b.source.data.get(), b.bytes); });
}

void BM_ClearFrames(benchmark::State& state) {
    ChannelBuffers b(Layout::Stereo);
    Compare(
        state, b.bytes, [&] { velmo::ClearFrames(Interleaved(b.destination), kFrames); }, {"vs_baseline"},
        [&] { std::memset(b.destination.data.get(), 0, b.bytes); });
}

// One set of vector loops, whichever the processor would choose: the stereo
// unity copy, mix and clear of one channel at a time, as the table above but
// through the named set. A set the processor cannot run is skipped.
const velmo::kernels::KernelSet* SetNamed(const char* name) {
    if (std::strcmp(name, "AVX2") == 0)
        return velmo::kernels::Avx2Supported() ? &velmo::kernels::Avx2Kernels() : nullptr;
    return &velmo::kernels::Sse2Kernels();
}

enum class SetOperation { Copy, Mix, Clear, CopyFrames };

void BM_Set(benchmark::State& state, const char* name, SetOperation operation) {
    const velmo::kernels::KernelSet* set = SetNamed(name);
    if (!set) {
        state.SkipWithError("this processor has no AVX2");
        return;
    }
    using velmo::kernels::ChannelLayout;
    using velmo::kernels::FrameLayout;
    ChannelBuffers b(Layout::Stereo);
    LONG* d = b.destination.samples();
    const LONG* s = b.source.samples();
    auto run = [&] {
        switch (operation) {
            case SetOperation::Copy:
                for (ULONG c = 0; c < 2; ++c)
                    benchmark::DoNotOptimize(set->copy[ChannelLayout::Stride2From2](d + c, s + c, kFrames));
                break;
            case SetOperation::Mix:
                for (ULONG c = 0; c < 2; ++c)
                    benchmark::DoNotOptimize(set->mix[ChannelLayout::Stride2From2](d + c, s + c, kFrames));
                break;
            case SetOperation::Clear:
                for (ULONG c = 0; c < 2; ++c) set->clearStride2(d + c, kFrames);
                break;
            case SetOperation::CopyFrames:
                benchmark::DoNotOptimize(
                    set->copyFrames[FrameLayout::IFromI](Interleaved(b.destination), Interleaved(b.source), kFrames));
                break;
        }
    };
    if (operation == SetOperation::Clear)
        Compare(state, b.bytes, run, {"vs_baseline"}, [&] { std::memset(b.destination.data.get(), 0, b.bytes); });
    else
        Compare(state, b.bytes, run, {"vs_baseline"},
                [&] { std::memcpy(b.destination.data.get(), b.source.data.get(), b.bytes); });
}

BENCHMARK_CAPTURE(BM_CopyChannel, MonoUnity, Layout::Mono, velmo::kUnityGain)->UseManualTime();
BENCHMARK_CAPTURE(BM_CopyChannel, StereoUnity, Layout::Stereo, velmo::kUnityGain)->UseManualTime();
BENCHMARK_CAPTURE(BM_CopyChannel, MonoGain, Layout::Mono, 707107)->UseManualTime();
BENCHMARK_CAPTURE(BM_CopyChannel, StereoGain, Layout::Stereo, 707107)->UseManualTime();
BENCHMARK_CAPTURE(BM_MixChannel, MonoUnity, Layout::Mono, velmo::kUnityGain)->UseManualTime();
BENCHMARK_CAPTURE(BM_MixChannel, StereoUnity, Layout::Stereo, velmo::kUnityGain)->UseManualTime();
BENCHMARK_CAPTURE(BM_MixChannel, StereoGain, Layout::Stereo, 707107)->UseManualTime();
BENCHMARK_CAPTURE(BM_ClearChannel, Mono, Layout::Mono)->UseManualTime();
BENCHMARK_CAPTURE(BM_ClearChannel, Stereo, Layout::Stereo)->UseManualTime();
BENCHMARK(BM_CopyFrames)->UseManualTime();
BENCHMARK(BM_ClearFrames)->UseManualTime();
BENCHMARK(BM_MixFrames)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, AVX2_CopyStereoUnity, "AVX2", SetOperation::Copy)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, SSE2_CopyStereoUnity, "SSE2", SetOperation::Copy)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, AVX2_MixStereoUnity, "AVX2", SetOperation::Mix)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, SSE2_MixStereoUnity, "SSE2", SetOperation::Mix)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, AVX2_ClearStereo, "AVX2", SetOperation::Clear)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, SSE2_ClearStereo, "SSE2", SetOperation::Clear)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, AVX2_CopyFrames, "AVX2", SetOperation::CopyFrames)->UseManualTime();
BENCHMARK_CAPTURE(BM_Set, SSE2_CopyFrames, "SSE2", SetOperation::CopyFrames)->UseManualTime();

// Conversions ----------------------------------------------------------------------
//
// One half of interleaved stereo, 8192 frames, between a stream half of the
// given width and a 32-bit device half; the baseline copies the bytes the
// conversion writes (the device half for playback, the stream half for
// capture).

enum class Direction { Playback, Capture };

#if VELMO_HAVE_SWRESAMPLE
// libswresample set up for a pure format change of interleaved stereo at one
// rate, the same work as the 16-bit conversions.
class Resampler {
public:
    Resampler(AVSampleFormat from, AVSampleFormat to) {
        AVChannelLayout stereo;
        av_channel_layout_default(&stereo, 2);
        if (swr_alloc_set_opts2(&context_, &stereo, to, 48000, &stereo, from, 48000, 0, nullptr) < 0 ||
            swr_init(context_) < 0)
            swr_free(&context_);
    }
    ~Resampler() { swr_free(&context_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool ready() const { return context_ != nullptr; }
    void Convert(void* destination, const void* source, int frames) {
        uint8_t* out[] = {static_cast<uint8_t*>(destination)};
        const uint8_t* in[] = {static_cast<const uint8_t*>(source)};
        benchmark::DoNotOptimize(swr_convert(context_, out, frames, in, frames));
    }

private:
    SwrContext* context_ = nullptr;
};
#endif

void BM_Convert(benchmark::State& state, Direction direction, ULONG bytesPerSample) {
    const velmo::SampleConverter* converter = velmo::FindSampleConverter(bytesPerSample);
    if (!converter) {
        state.SkipWithError("no converter for this width");
        return;
    }
    const size_t streamBytes = size_t(kSamples) * bytesPerSample;
    const bool playback = direction == Direction::Playback;
    const size_t written = playback ? kHalfBytes : streamBytes;
    Buffer source(playback ? streamBytes : kHalfBytes);
    Buffer destination(written);
    // The baseline copies the bytes the conversion writes. A 16- or 24-bit
    // playback half holds fewer than that, so the copy reads from a buffer of
    // its own of the written size, never past the end of the stream half.
    Buffer baselineSource(written);
    const velmo::ConvertSamples convert = playback ? converter->toDevice : converter->fromDevice;
    auto operation = [&] { convert(destination.data.get(), source.data.get(), kSamples); };
    auto baseline = [&] { std::memcpy(destination.data.get(), baselineSource.data.get(), written); };

#if VELMO_HAVE_SWRESAMPLE
    if (bytesPerSample == 2) {
        Resampler resampler(playback ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32,
                            playback ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16);
        if (!resampler.ready()) {
            state.SkipWithError("libswresample did not initialise");
            return;
        }
        Buffer theirs(written);
        auto other = [&] { resampler.Convert(theirs.data.get(), source.data.get(), int(kFrames)); };
        Compare(state, written, operation, {"vs_baseline", "vs_swresample"}, baseline, other);
        return;
    }
#endif
    Compare(state, written, operation, {"vs_baseline"}, baseline);
}

BENCHMARK_CAPTURE(BM_Convert, Playback16, Direction::Playback, 2)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, Playback24, Direction::Playback, 3)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, Playback32, Direction::Playback, 4)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, Capture16, Direction::Capture, 2)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, Capture24, Direction::Capture, 3)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, Capture32, Direction::Capture, 4)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
