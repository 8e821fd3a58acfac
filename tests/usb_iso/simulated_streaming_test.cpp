// The schedule with the real simulated device: capture packet sizes set by
// the device's sample clock, a loopback through the bus with implicit
// feedback, removal while streaming, and the real clock with its completion
// lane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "device/simulated_device.h"
#include "device/variants.h"
#include "tests/usb_iso/iso_test_support.h"

namespace isotest {
namespace {

constexpr ULONG kPacketsPerTransfer = 8;

// An engine in miniature: three transfers per direction, each resubmitted
// from its completion routine until the status is terminal; playback packets
// copy the lengths of the last capture transfer (48 bytes each before one has
// come back) and carry a ramp, left 1, 2, 3, ... (24-bit, left-justified),
// right its negative.
class MiniEngine {
public:
    MiniEngine(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out, std::vector<Completion>& captureLog,
               std::vector<Completion>& playbackLog)
        : in_(in), out_(out), feedback_(kPacketsPerTransfer, 48) {
        for (int i = 0; i < 3; ++i) {
            capture_.push_back(std::make_unique<Transfer>(pdo, i, captureLog));
            playback_.push_back(std::make_unique<Transfer>(pdo, 10 + i, playbackLog));
        }
    }

    void start() {
        for (auto& t : capture_) {
            t->onComplete = [this](Transfer& self) { captured(self); };
            buildCapture(*t);
            EXPECT_EQ(t->submit(), STATUS_PENDING);
        }
        for (auto& t : playback_) {
            t->onComplete = [this](Transfer& self) { played(self); };
            buildPlayback(*t);
            EXPECT_EQ(t->submit(), STATUS_PENDING);
        }
    }

    std::vector<uint8_t> capturedBytes;  // the capture stream, packets back to back
    std::atomic<int> captureCompletions{0};
    std::atomic<int> playbackCompletions{0};

private:
    static bool terminal(NTSTATUS status) {
        return status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE;
    }

    void buildCapture(Transfer& t) { t.isochronous(in_, true, std::vector<ULONG>(kPacketsPerTransfer, 1024)); }

    void buildPlayback(Transfer& t) {
        std::vector<ULONG> lengths;
        {
            std::lock_guard lock(feedbackLock_);
            lengths = feedback_;
        }
        t.isochronous(out_, false, lengths);
        std::vector<uint8_t>& bytes = t.buffer();
        for (size_t at = 0; at + 8 <= t.iso().TransferBufferLength; at += 8) {
            const uint32_t left = uint32_t(next_) << 8;
            const uint32_t right = 0u - left;
            ++next_;
            for (int b = 0; b < 4; ++b) {
                bytes[at + b] = uint8_t(left >> (8 * b));
                bytes[at + 4 + b] = uint8_t(right >> (8 * b));
            }
        }
    }

    void captured(Transfer& t) {
        ++captureCompletions;
        if (terminal(t.irp()->IoStatus.Status)) return;
        {
            std::lock_guard lock(feedbackLock_);
            for (ULONG i = 0; i < kPacketsPerTransfer; ++i) {
                feedback_[i] = t.packet(i).Length;
                const uint8_t* at = t.buffer().data() + t.packet(i).Offset;
                capturedBytes.insert(capturedBytes.end(), at, at + t.packet(i).Length);
            }
        }
        buildCapture(t);
        t.submit();
    }

    void played(Transfer& t) {
        ++playbackCompletions;
        if (terminal(t.irp()->IoStatus.Status)) return;
        buildPlayback(t);
        t.submit();
    }

    USBD_PIPE_HANDLE in_;
    USBD_PIPE_HANDLE out_;
    std::mutex feedbackLock_;  // capture and playback complete on different threads on the real clock
    std::vector<ULONG> feedback_;
    int32_t next_ = 1;
    std::vector<std::unique_ptr<Transfer>> capture_;
    std::vector<std::unique_ptr<Transfer>> playback_;
};

// The simulated device on the bus, configured, at a rate, streaming settings selected.
struct SimulatedBus {
    explicit SimulatedBus(device::Config config) : device(std::move(config)) {
        pdo = bus.plug(device);
        Bytes bytes(device.descriptors().configuration.begin(), device.descriptors().configuration.end());
        usbtest::PoolUrb urb = usbtest::selectConfigurationRequest(bytes, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
        EXPECT_EQ(usbtest::submit(pdo, urb.get()), STATUS_SUCCESS);
        configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
    }

    void setRate(uint32_t hz) {
        uint8_t value[4] = {uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16), uint8_t(hz >> 24)};
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST r = usbtest::classRequest(false, 0x01, 0x0100, 0x2900, value, 4);
        EXPECT_EQ(usbtest::submit(pdo, &r), STATUS_SUCCESS);
    }

    USBD_PIPE_HANDLE stream(UCHAR interfaceNumber) {
        usbtest::SelectInterfaceRequest request(configuration, interfaceNumber, 1, 1);
        EXPECT_EQ(usbtest::submit(pdo, request.urb()), STATUS_SUCCESS);
        return request.pipe(0).PipeHandle;
    }

    uint32_t word(device::StatusWord w) { return device.statusWords().get(w); }

    usb::Bus bus;
    device::SimulatedDevice device;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
};

class OnTheManualClock : public ::testing::Test {
protected:
    void step(uint64_t microframes) { clock.advance(km::Nanoseconds(microframes) * kMicroframe); }

    km::ManualClock clock;
    km::ClockScope scope{clock};
    std::vector<Completion> captureLog;
    std::vector<Completion> playbackLog;
};

class CaptureAtEachRate : public OnTheManualClock, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CaptureAtEachRate, PacketSizesFollowTheDevicesSampleClock) {
    const uint32_t rate = GetParam();
    SimulatedBus sim(device::Config{});
    sim.setRate(rate);
    std::vector<ULONG> lengths;
    std::vector<std::unique_ptr<Transfer>> transfers;
    const USBD_PIPE_HANDLE in = sim.stream(2);
    for (int i = 0; i < 3; ++i) {
        transfers.push_back(std::make_unique<Transfer>(sim.pdo, i, captureLog));
        Transfer& t = *transfers.back();
        t.isochronous(in, true, std::vector<ULONG>(40, 1024));
        t.onComplete = [&, in](Transfer& self) {
            if (self.irp()->IoStatus.Status != STATUS_SUCCESS) return;
            for (ULONG p = 0; p < 40; ++p) lengths.push_back(self.packet(p).Length);
            self.isochronous(in, true, std::vector<ULONG>(40, 1024));
            self.submit();
        };
        ASSERT_EQ(t.submit(), STATUS_PENDING);
    }
    step(8000 + 200);
    ASSERT_GE(lengths.size(), 8000u);
    uint64_t bytes = 0;
    for (size_t p = 0; p < 8000; ++p) {
        ASSERT_TRUE(lengths[p] == rate / 8000 * 8 || lengths[p] == (rate / 8000 + 1) * 8) << "packet " << p;
        bytes += lengths[p];
    }
    EXPECT_EQ(bytes, uint64_t(rate) * 8) << "any 8000 microframes carry one second of frames";
    EXPECT_EQ(sim.word(device::StatusWord::CaptureOverruns), 0u);
    sim.bus.unplug(sim.device);
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureAtEachRate, ::testing::Values(44100, 48000, 96000, 192000),
                         [](const auto& row) { return std::to_string(row.param); });

TEST_F(OnTheManualClock, LoopbackThroughTheBusWithImplicitFeedbackIsSampleExactAndFaultless) {
    SimulatedBus sim(*device::variantByName("loopback"));
    sim.setRate(44100);
    const USBD_PIPE_HANDLE in = sim.stream(2);
    const USBD_PIPE_HANDLE out = sim.stream(1);
    MiniEngine engine(sim.pdo, in, out, captureLog, playbackLog);
    engine.start();
    step(8000);

    EXPECT_EQ(sim.word(device::StatusWord::PlaybackUnderruns), 0u);
    EXPECT_EQ(sim.word(device::StatusWord::CaptureOverruns), 0u);
    EXPECT_EQ(sim.word(device::StatusWord::StreamFaults), 0u);

    const std::vector<uint8_t>& bytes = engine.capturedBytes;
    auto sampleAt = [&](size_t at) {
        return int32_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                       uint32_t(bytes[at + 3]) << 24);
    };
    size_t first = 0;
    while (first + 8 <= bytes.size() && sampleAt(first) == 0 && sampleAt(first + 4) == 0) first += 8;
    ASSERT_GT(bytes.size() - first, 8u * 40000) << "most of a second came back";
    for (size_t at = first, k = 1; at + 8 <= bytes.size(); at += 8, ++k) {
        ASSERT_EQ(sampleAt(at), int32_t(uint32_t(k) << 8)) << "frame " << k;
        ASSERT_EQ(sampleAt(at + 4), -int32_t(uint32_t(k) << 8)) << "frame " << k;
    }
    sim.bus.unplug(sim.device);
}

TEST_F(OnTheManualClock, UnplugWhileStreamingRetiresEveryTransfer) {
    SimulatedBus sim(device::Config{});
    MiniEngine engine(sim.pdo, sim.stream(2), sim.stream(1), captureLog, playbackLog);
    engine.start();
    step(100);
    const size_t before = captureLog.size() + playbackLog.size();
    sim.bus.unplug(sim.device);
    ASSERT_EQ(captureLog.size() + playbackLog.size(), before + 6);
    for (const auto* log : {&captureLog, &playbackLog})
        for (size_t i = log->size() - 3; i < log->size(); ++i) EXPECT_EQ((*log)[i].status, STATUS_DEVICE_NOT_CONNECTED);
    step(100);
    EXPECT_EQ(captureLog.size() + playbackLog.size(), before + 6) << "retired, nothing resubmitted";
}

// On the real clock: the tick on the clock's thread, completions of both
// directions on one thread of the bus's own. Waits only for progress, never
// for a time.
TEST(OnTheRealClock, BothDirectionsCompleteOnOneThreadOfTheBusAtDispatchLevel) {
    km::RealClock real;
    km::ClockScope scope(real);
    std::vector<Completion> captureLog;
    std::vector<Completion> playbackLog;
    {
        SimulatedBus sim(*device::variantByName("loopback"));
        MiniEngine engine(sim.pdo, sim.stream(2), sim.stream(1), captureLog, playbackLog);
        engine.start();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((engine.captureCompletions < 30 || engine.playbackCompletions < 30) &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sim.bus.unplug(sim.device);  // drains the lane: the logs are ours again
    }
    ASSERT_GE(captureLog.size(), 30u);
    ASSERT_GE(playbackLog.size(), 30u);
    std::set<std::thread::id> threads;
    for (const auto* log : {&captureLog, &playbackLog}) {
        for (const Completion& c : *log) {
            EXPECT_EQ(c.irql, DISPATCH_LEVEL);
            if (c.status == STATUS_SUCCESS) threads.insert(c.thread);
        }
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(captureLog.back().status, STATUS_DEVICE_NOT_CONNECTED);
}

// However late the completions run, a playback transfer is never completed
// before a capture transfer whose last packet went in the same or an earlier
// microframe: the order the manual clock gives, which the driver relies on to
// put a captured half into the ASIO output before the playback half that
// takes it. Capture completions here take 2 ms each, longer than a transfer
// lasts, so the completions fall ever further behind the bus; a playback
// completion handled beside them, on a thread of its own, would overtake.
TEST(OnTheRealClock, LateCaptureCompletionsAreNeverOvertakenByPlaybackOnes) {
    constexpr ULONG kPackets = 8;
    constexpr int kEnough = 24;
    km::RealClock real;
    km::ClockScope scope(real);
    StreamingFake device;
    struct Handled {
        bool in;
        int index;  // among the successful completions of its direction
    };
    std::mutex orderLock;
    std::vector<Handled> order;
    int handledIn = 0;
    int handledOut = 0;
    std::vector<Completion> captureLog;
    std::vector<Completion> playbackLog;
    std::vector<std::unique_ptr<Transfer>> transfers;
    {
        usb::Bus bus;
        const PDEVICE_OBJECT pdo = bus.plug(device);
        ASSERT_NE(pdo, nullptr);
        usbtest::PoolUrb config =
            usbtest::selectConfigurationRequest(device.endpointZero.config, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
        ASSERT_EQ(usbtest::submit(pdo, config.get()), STATUS_SUCCESS);
        auto stream = [&](UCHAR interfaceNumber) {
            usbtest::SelectInterfaceRequest request(config->UrbSelectConfiguration.ConfigurationHandle, interfaceNumber,
                                                    1, 1);
            EXPECT_EQ(usbtest::submit(pdo, request.urb()), STATUS_SUCCESS);
            return request.pipe(0).PipeHandle;
        };
        const USBD_PIPE_HANDLE out = stream(1);
        const USBD_PIPE_HANDLE in = stream(2);
        auto handled = [&](Transfer& t, bool isIn) {
            if (t.irp()->IoStatus.Status != STATUS_SUCCESS) return false;
            std::lock_guard lock(orderLock);
            order.push_back({isIn, isIn ? handledIn++ : handledOut++});
            return true;
        };
        for (int i = 0; i < 3; ++i) {
            transfers.push_back(std::make_unique<Transfer>(pdo, i, captureLog));
            Transfer& capture = *transfers.back();
            capture.isochronous(in, true, std::vector<ULONG>(kPackets, 1024));
            capture.onComplete = [&, in](Transfer& t) {
                if (!handled(t, true)) return;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                while (std::chrono::steady_clock::now() < until) {}
                t.isochronous(in, true, std::vector<ULONG>(kPackets, 1024));
                t.submit();
            };
            transfers.push_back(std::make_unique<Transfer>(pdo, 10 + i, playbackLog));
            Transfer& playback = *transfers.back();
            playback.isochronous(out, false, std::vector<ULONG>(kPackets, 48));
            playback.onComplete = [&, out](Transfer& t) {
                if (!handled(t, false)) return;
                t.isochronous(out, false, std::vector<ULONG>(kPackets, 48));
                t.submit();
            };
        }
        for (auto& t : transfers) ASSERT_EQ(t->submit(), STATUS_PENDING);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto enough = [&] {
            std::lock_guard lock(orderLock);
            return handledIn >= kEnough && handledOut >= kEnough;
        };
        while (!enough() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bus.unplug(device);  // drains the lane: what was recorded is ours again
    }
    ASSERT_GE(handledIn, kEnough);
    ASSERT_GE(handledOut, kEnough);
    // Each pipe carries its transfers' packets in the order they were
    // queued, so the k-th successful transfer of a direction ended in the
    // microframe of that pipe's (k + 1) * kPackets-th packet.
    auto endOf = [&](const Handled& h) {
        const std::vector<StreamingFake::Packet>& packets = h.in ? device.in : device.out;
        const size_t last = size_t(h.index + 1) * kPackets - 1;
        EXPECT_LT(last, packets.size());
        return last < packets.size() ? packets[last].microframe : 0;
    };
    for (size_t p = 0; p < order.size(); ++p) {
        if (order[p].in) continue;
        const uint64_t playbackEnd = endOf(order[p]);
        for (size_t c = p + 1; c < order.size(); ++c) {
            if (!order[c].in) continue;
            const uint64_t captureEnd = endOf(order[c]);
            ASSERT_GT(captureEnd, playbackEnd) << "playback transfer " << order[p].index << " (ended in microframe "
                                               << playbackEnd << ") was completed before capture transfer "
                                               << order[c].index << " (ended in microframe " << captureEnd << ")";
        }
    }
    transfers.clear();
}

}  // namespace
}  // namespace isotest
