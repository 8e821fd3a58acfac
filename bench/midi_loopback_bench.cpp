// MIDI out and back through the whole driver on the simulated loop-back device
// on the real clock, as the host runs it: a render pin of the "Midi" filter,
// the translation, the bulk OUT transfers, the device's output port at the
// MIDI 1.0 wire rate (320 us a byte) looped into its input port, the bulk IN
// transfers and a capture pin.
//
// Latency: one 3-byte message at a time, from the send until its last byte is
// back at the capture pin; median and 99th percentile against the wire time
// of its bytes (`wire_us`), which no transport can beat: the device's port
// sends them one after another before its input has the whole message.
//
// Throughput: one long SysEx sent as fast as the pin takes it, from the first
// byte handed over until the last is back, against the 3125 bytes a second a
// MIDI 1.0 port carries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "device/config.h"
#include "device/variants.h"
#include "driver/midi/miniport_midi.h"
#include "platform/km/thread_priority.h"
#include "platform/portcls/inspect.h"
#include "platform/portcls/midi_pin.h"
#include "tests/support/rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kWireBytesPerSecond = 3125;  // 31250 baud, 10 bits a byte
constexpr double kWireUsPerByte = 1e6 / kWireBytesPerSecond;
constexpr ULONG kWaitMs = 500;

// The driver started on a loop-back device on the real clock, with a render
// and a capture pin running.
class LoopbackPins {
public:
    LoopbackPins() : rig_(*device::variantByName("loopback"), machine::Options{false, {}}) {
        if (rig_.start() != STATUS_SUCCESS) return;
        PMINIPORT miniport = pc::subdeviceMiniport(rig_.functionDevice(), "Midi");
        if (!miniport) return;
        const bool opened = NT_SUCCESS(pc::MidiPin::open(*miniport, velmo::kMidiPinLegacyOut, &render_)) &&
                            NT_SUCCESS(pc::MidiPin::open(*miniport, velmo::kMidiPinCapture, &capture_));
        miniport->Release();
        ready_ = opened && NT_SUCCESS(render_->start()) && NT_SUCCESS(capture_->start());
    }
    ~LoopbackPins() {
        if (render_) render_->close();
        if (capture_) capture_->close();
    }
    LoopbackPins(const LoopbackPins&) = delete;
    LoopbackPins& operator=(const LoopbackPins&) = delete;

    bool ready() const { return ready_; }
    pc::MidiPin& render() { return *render_; }
    // Waits for `count` more bytes at the capture pin; false when they did not come in time.
    bool receiveBytes(size_t count) {
        pc::MidiRecord records[256];
        size_t got = 0;
        while (got < count) {
            ULONG n = 0;
            if (!NT_SUCCESS(capture_->receive(records, 256, n, kWaitMs)) || n == 0) return false;
            for (ULONG k = 0; k < n; ++k) got += records[k].length;
        }
        return got == count;
    }

private:
    velmo::testing::Rig rig_;
    pc::MidiPin* render_ = nullptr;
    pc::MidiPin* capture_ = nullptr;
    bool ready_ = false;
};

double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, size_t(fraction * double(sorted.size() - 1)))];
}

void MessageLatency(benchmark::State& state) {
    LoopbackPins pins;
    if (!pins.ready()) {
        state.SkipWithError("the driver's MIDI pins did not open on the loop-back device");
        return;
    }
    const size_t messages = size_t(state.range(0));
    std::vector<double> latencies;
    size_t late = 0;
    for (auto _ : state) {
        for (size_t m = 0; m < messages; ++m) {
            const UCHAR note[3] = {UCHAR(m % 2 ? 0x80 : 0x90), UCHAR(0x3C + m % 12), UCHAR(m % 2 ? 0 : 0x64)};
            ULONG accepted = 0;
            const Clock::time_point sent = Clock::now();
            if (!NT_SUCCESS(pins.render().send(note, 3, 0, accepted, kWaitMs)) || !pins.receiveBytes(3)) {
                ++late;
                continue;
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double wire = 3 * kWireUsPerByte;
    const double median = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    state.counters["messages"] = double(latencies.size());
    state.counters["lost_or_late"] = double(late);
    state.counters["wire_us"] = wire;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["median_vs_wire"] = median / wire;
    state.counters["p99_vs_wire"] = p99 / wire;
    if (latencies.empty()) state.SkipWithError("no message came back");
}

void SysExThroughput(benchmark::State& state) {
    LoopbackPins pins;
    if (!pins.ready()) {
        state.SkipWithError("the driver's MIDI pins did not open on the loop-back device");
        return;
    }
    std::vector<UCHAR> sysEx(size_t(state.range(0)));
    for (size_t k = 0; k < sysEx.size(); ++k) sysEx[k] = UCHAR(k % 0x80);
    sysEx.front() = 0xF0;
    sysEx.back() = 0xF7;
    double seconds = 0;
    bool whole = true;
    for (auto _ : state) {
        // The pin's pool holds less than the message: the sender waits for
        // returns while the receiver takes what comes back.
        std::atomic<bool> sent{false};
        const Clock::time_point start = Clock::now();
        std::thread sender([&] {
            size_t at = 0;
            while (at < sysEx.size()) {
                ULONG accepted = 0;
                const NTSTATUS status =
                    pins.render().send(sysEx.data() + at, ULONG(sysEx.size() - at), 0, accepted, kWaitMs);
                at += accepted;
                if (!NT_SUCCESS(status) && status != STATUS_TIMEOUT) break;
            }
            sent.store(at == sysEx.size());
        });
        whole = pins.receiveBytes(sysEx.size()) && whole;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        sender.join();
        whole = whole && sent.load();
    }
    const double bytesPerSecond = double(sysEx.size()) * double(state.iterations()) / seconds;
    state.counters["bytes_per_s"] = bytesPerSecond;
    state.counters["wire_bytes_per_s"] = kWireBytesPerSecond;
    state.counters["vs_wire"] = bytesPerSecond / kWireBytesPerSecond;
    if (!whole) state.SkipWithError("the SysEx did not come back whole in time");
}

BENCHMARK(MessageLatency)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SysExThroughput)->Arg(8192)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Before any clock or bus thread exists, as the host does.
    const km::ThreadPriority priority = km::requestCompletionPriority();
    std::printf("completion threads at %s\n", km::describe(priority).c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
