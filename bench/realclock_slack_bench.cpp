// Real-clock slack: for each latency code, how long before its deadline each
// isochronous completion was handled, with the whole driver streaming on the
// simulated loopback device on the real clock (the bus's clock thread and
// completion lane at the priority the system grants, as in the host), a
// wave client playing and capturing in both directions.
//
// A completion is handled when the driver's resubmission of that transfer
// reaches the bus. Its deadline is the tick that carries the first
// microframe after the transfers still queued on the pipe: a resubmission
// later than that leaves the device a microframe without a packet. So with
// transfer k-1 booked on microframes [s, e), the resubmission of transfer k
// must arrive before the tick at (e + 1) x 125 us; slack = that time minus
// the arrival. A host that never ran late would have (2P + 1) x 125 us (P
// packets per transfer, three transfers in flight): `nominal_us`, the
// baseline the figures are reported against (`*_vs_nominal`).
//
// The arrival is seen by a stand-in for the bus's dispatch routine (the PDO's
// internal device control, forwarded unchanged); where each transfer was
// booked is seen on the cable: its first packet's data is the start of its
// transfer buffer. The figures are over `kSeconds` of streaming after a
// second of settling. Run alone on an idle machine; `--normal-priority`
// leaves the threads at normal priority, for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "device/config.h"
#include "platform/km/io.h"
#include "platform/km/thread_priority.h"
#include "platform/usb/urb.h"
#include "tests/streaming/streaming_rig.h"

namespace {

using velmo::testing::RampClient;
using velmo::testing::RigOptions;
using velmo::testing::StreamingRig;

constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;
constexpr int kSeconds = 4;
constexpr size_t kMostSubmissions = 64 * 1024;  // per direction: 8 packets every 1 ms for a minute

bool normalPriority = false;

struct Submission {
    km::Nanoseconds at = 0;
    const void* buffer = nullptr;
    uint32_t packets = 0;
    uint64_t start = 0;  // the microframe of its first packet, once seen
    std::atomic<bool> published{false};
    bool seen = false;
};

// One direction's books: submissions appended by whoever submits (one at a
// time: the engine serialises each direction), starts filled in by the
// cable's watch on the clock thread, which follows them in order.
struct Direction {
    std::vector<Submission> submissions = std::vector<Submission>(kMostSubmissions);
    std::atomic<size_t> count{0};
    size_t next = 0;  // the first submission whose first packet has not been seen
};

std::array<Direction, 2>* books = nullptr;  // [0] playback (OUT), [1] capture (IN)
std::atomic<bool> measuring{false};
PDRIVER_DISPATCH busDispatch = nullptr;

NTSTATUS watchedDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (measuring.load(std::memory_order_acquire) &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        const auto* urb = static_cast<const URB*>(stack->Parameters.Others.Argument1);
        if (urb && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
            Direction& d = (*books)[(iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 1 : 0];
            const size_t index = d.count.load(std::memory_order_relaxed);
            if (index < kMostSubmissions) {
                Submission& s = d.submissions[index];
                s.at = km::clock().now();
                s.buffer = iso.TransferBuffer;
                s.packets = iso.NumberOfPackets;
                s.published.store(true, std::memory_order_release);
                d.count.store(index + 1, std::memory_order_release);
            }
        }
    }
    return busDispatch(device, irp);
}

// On the clock thread: a packet at the start of the awaited transfer's
// buffer is that transfer's first.
void watchPacket(uint8_t endpoint, uint64_t microframe, const uint8_t* data) {
    Direction& d = (*books)[(endpoint & 0x80) ? 1 : 0];
    if (d.next >= d.count.load(std::memory_order_acquire)) return;
    Submission& s = d.submissions[d.next];
    if (!s.published.load(std::memory_order_acquire) || data != s.buffer) return;
    s.start = microframe;
    s.seen = true;
    ++d.next;
}

struct Figures {
    std::vector<double> slackUs;
    uint64_t missed = 0;
};

// Slack of every resubmission whose transfer and predecessor were both seen
// on the cable, from `from` on.
void collect(const Direction& d, km::Nanoseconds from, Figures& figures) {
    const size_t count = std::min(d.count.load(), d.next);
    for (size_t k = 1; k < count; ++k) {
        const Submission& previous = d.submissions[k - 1];
        const Submission& s = d.submissions[k];
        if (!previous.seen || !s.seen || s.at < from) continue;
        const uint64_t end = previous.start + previous.packets;
        const km::Nanoseconds deadline = km::Nanoseconds(end + 1) * kMicroframe;
        figures.slackUs.push_back(double(deadline - s.at) / km::kMicrosecond);
        if (s.start > end) ++figures.missed;
    }
}

double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(fraction * double(sorted.size() - 1)));
    return sorted[index];
}

void Slack(benchmark::State& state) {
    const ULONG rate = ULONG(state.range(0));
    const ULONG code = ULONG(state.range(1));
    std::array<Direction, 2> directions;
    books = &directions;

    RigOptions options;
    options.manualClock = false;
    options.device.analog.capture = device::CaptureSource::Loopback;
    StreamingRig rig(std::move(options));
    if (rig.start() != STATUS_SUCCESS || !rig.adapter()->ChangeSampleRate(rate, 0) ||
        !rig.adapter()->SetLatencyCode(code, 0)) {
        state.SkipWithError("the driver did not start on the simulated device");
        return;
    }
    PDEVICE_OBJECT physical = rig.machine().bus().physicalDeviceOf(rig.tap());
    PDRIVER_DISPATCH& dispatch = physical->DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
    busDispatch = dispatch;
    dispatch = watchedDispatch;
    rig.tap().watch(watchPacket);

    // Packets per transfer, as the engine computes them: whole milliseconds
    // up to 10 ms, whole 10 ms above.
    const ULONG frames = rig.adapter()->GetBufferFrames();
    ULONG packets = frames * 80 / (rate / 100);
    packets = packets > 80 ? packets / 80 * 80 : packets / 8 * 8;

    Figures figures;
    for (auto _ : state) {
        measuring.store(true, std::memory_order_release);
        RampClient client(*rig.adapter());
        client.start();
        const km::Nanoseconds from = km::clock().now() + km::kSecond;
        std::this_thread::sleep_for(std::chrono::seconds(1 + kSeconds));
        measuring.store(false, std::memory_order_release);
        client.stop(rig);
        collect(directions[0], from, figures);
        collect(directions[1], from, figures);
    }
    rig.tap().watch(nullptr);
    dispatch = busDispatch;

    std::sort(figures.slackUs.begin(), figures.slackUs.end());
    const double nominal = double((2 * packets + 1) * kMicroframe) / km::kMicrosecond;
    const double minimum = figures.slackUs.empty() ? 0 : figures.slackUs.front();
    const double p1 = percentile(figures.slackUs, 0.01);
    const double median = percentile(figures.slackUs, 0.5);
    state.counters["completions"] = double(figures.slackUs.size());
    state.counters["missed"] = double(figures.missed);
    state.counters["nominal_us"] = nominal;
    state.counters["min_us"] = minimum;
    state.counters["p1_us"] = p1;
    state.counters["median_us"] = median;
    state.counters["min_vs_nominal"] = minimum / nominal;
    state.counters["p1_vs_nominal"] = p1 / nominal;
    state.counters["median_vs_nominal"] = median / nominal;
    if (figures.slackUs.empty()) state.SkipWithError("no completion was seen on the cable");
    books = nullptr;
}

BENCHMARK(Slack)
    ->ArgNames({"rate", "latency"})
    ->ArgsProduct({{48000, 192000}, {2, 4, 6, 8, 10, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--normal-priority") == 0)
            normalPriority = true;
        else
            args.push_back(argv[i]);
    }
    // Before any clock or bus thread exists, as the host does.
    const km::ThreadPriority priority = normalPriority ? km::ThreadPriority{} : km::requestCompletionPriority();
    std::printf("completion threads at %s\n",
                normalPriority ? "normal priority (as asked)" : km::describe(priority).c_str());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
