// Streaming as a host does it, through the kernel driver's own pool and
// event on the manual clock: the worker's switches paced by the driver's
// event, samples the host writes reaching the device, capture reaching the
// host, positions and flags across a rate change, a release while running,
// and the device pulled out from under a running host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "common/rates.h"
#include "device/variants.h"
#include "platform/km/dispatcher.h"
#include "tests/asio/host_fixture.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;
constexpr LONG kLeft = 0x12345600;
constexpr LONG kRight = -0x6543ab00;

device::Config loopback(uint32_t delayFrames = device::AnalogConfig{}.loopbackDelayFrames) {
    device::Config config;
    config.analog.capture = device::CaptureSource::Loopback;
    config.analog.loopbackDelayFrames = delayFrames;
    return config;
}

class AsioStreaming : public AsioHost {
protected:
    explicit AsioStreaming(device::Config config = loopback()) : AsioHost(std::move(config)) {}

    void SetUp() override {
        driver_ = createDriver();
        ASSERT_TRUE(driver_);
        ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
        LONG unused = 0;
        ASSERT_EQ(driver_->getBufferSize(&unused, &unused, &frames_, &unused), ASE_OK);
    }
    void TearDown() override { release(); }

    km::ManualClock& clock() { return clientRig_.rig().clock(); }

    // Outputs first, then inputs, as many hosts list them.
    void createBuffers() {
        infos_[0] = {ASIOFalse, 0, {}};
        infos_[1] = {ASIOFalse, 1, {}};
        infos_[2] = {ASIOTrue, 0, {}};
        infos_[3] = {ASIOTrue, 1, {}};
        ASSERT_EQ(driver_->createBuffers(infos_, 4, frames_, host_.callbacks()), ASE_OK);
        for (const ASIOBufferInfo& info : infos_) ASSERT_NE(info.buffers[0], nullptr);
    }
    // Calls that start or stop the isochronous engine wait for device time.
    // They run on the test's thread, the host's, which created the driver
    // object and owns its window; another thread moves time while this one
    // waits in the kernel.
    void letTimePass(const std::function<void()>& call, const char* what) {
        std::atomic<bool> done{false};
        std::thread mover([&] {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!done.load()) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    std::fprintf(stderr, "%s: still not done after 120 s\n", what);
                    std::abort();
                }
                if (clock().participantsAllWait())
                    clock().advance(kMicroframe);
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        call();
        done.store(true);
        mover.join();
    }
    ASIOError whileRunning(const std::function<ASIOError()>& call, const char* what) {
        ASIOError result = ASE_HWMalfunction;
        letTimePass([&] { result = call(); }, what);
        return result;
    }
    void release() {
        if (driver_) letTimePass([&] { driver_.reset(); }, "releasing the driver");
    }

    // Device time passes a microframe at a time. A half the kernel driver
    // signalled is taken by the worker, and its switch done, before more time
    // passes: no signal ever falls on one still pending (the event is
    // auto-reset: two would make one switch), and the kernel never takes the
    // host's half before the host has written it (a worker held up between
    // its wake and its switch would otherwise let a whole half of device time
    // go by in a few microseconds).
    // (Finding the adapter takes a kernel mutex, which would count as a wait
    // of this thread and let the worker's wait pass time: it is found once.)
    void runFor(km::Nanoseconds duration) {
        IAdapterCommon* adapter = clientRig_.rig().adapter();
        for (km::Nanoseconds passed = 0; passed < duration; passed += kMicroframe) {
            const size_t switched = host_.switchCount();
            clock().advance(kMicroframe);
            PKEVENT event = adapter ? adapter->GetClientEvent(kAsioClient) : nullptr;
            if (!event || !KeReadStateEvent(event)) continue;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (KeReadStateEvent(event) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            // A worker that is not started takes the signal and switches nothing.
            host_.awaitSwitches(switched + 1, std::chrono::seconds(2));
        }
    }
    km::Nanoseconds halfPeriod() const {
        ASIOSampleRate rate = 0;
        driver_->getSampleRate(&rate);
        return km::Nanoseconds(double(frames_) * 1e9 / rate);
    }

    // The test takes part in the clock: device time passes when it says, not
    // whenever the worker waits for its event.
    km::ManualClock::Participant participant_{clientRig_.rig().clock()};
    com::Ref<IASIO> driver_;
    LONG frames_ = 0;
    ASIOBufferInfo infos_[4] = {};
};

TEST_F(AsioStreaming, SwitchesFollowTheDriversEventHalfByHalf) {
    host_.supportsTimeInfo = 1;
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    const km::Nanoseconds before = clock().now();
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(20 * halfPeriod());
    ASSERT_TRUE(host_.awaitSwitches(19)) << "heard " << host_.switches().size();
    // Never more than one switch per half of the device time that passed,
    // whoever moved it (the worker's own wait may, while this thread waits in
    // the kernel during the start).
    const auto halves = size_t((clock().now() - before) / halfPeriod());
    EXPECT_LE(host_.switches().size(), halves + 2) << "halves of device time " << halves;
    ASSERT_EQ(whileRunning([&] { return driver_->stop(); }, "stop"), ASE_OK);

    const std::vector<HostRecorder::Switch> switches = host_.switches();
    for (size_t i = 0; i < switches.size(); ++i) {
        SCOPED_TRACE("switch " + std::to_string(i + 1));
        EXPECT_TRUE(switches[i].timeInfo);
        EXPECT_EQ(switches[i].half, LONG(i % 2));
        EXPECT_EQ(switches[i].position, int64_t(i) * frames_) << "the first frame of the half handed over";
        EXPECT_EQ(switches[i].flags, ULONG(kSystemTimeValid | kSamplePositionValid | kSampleRateValid));
    }
    // Stopped: time passing makes no switch.
    const size_t stopped = host_.switches().size();
    runFor(4 * halfPeriod());
    EXPECT_EQ(host_.switches().size(), stopped);
}

TEST_F(AsioStreaming, WhatTheHostWritesIsPlayedAndComesBackIntoItsInputs) {
    std::atomic<LONG> heardLeft{0};
    std::atomic<LONG> heardRight{0};
    host_.onSwitch = [&](const HostRecorder::Switch& at) {
        auto* left = static_cast<LONG*>(infos_[0].buffers[at.half]);
        auto* right = static_cast<LONG*>(infos_[1].buffers[at.half]);
        std::fill_n(left, frames_, kLeft);
        std::fill_n(right, frames_, kRight);
        heardLeft.store(static_cast<LONG*>(infos_[2].buffers[at.half])[frames_ - 1]);
        heardRight.store(static_cast<LONG*>(infos_[3].buffers[at.half])[frames_ - 1]);
    };
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(100 * km::kMillisecond);
    ASSERT_TRUE(host_.awaitSwitches(10));

    const std::vector<device::Frame> played = clientRig_.device().recentPlayback();
    ASSERT_GE(played.size(), size_t(frames_));
    for (size_t i = played.size() - size_t(frames_); i < played.size(); ++i) {
        ASSERT_EQ(played[i].left, kLeft) << "frame " << i;
        ASSERT_EQ(played[i].right, kRight) << "frame " << i;
    }
    EXPECT_EQ(heardLeft.load(), kLeft) << "the loop-back brought the host's output into its input";
    EXPECT_EQ(heardRight.load(), kRight);
    ASSERT_EQ(whileRunning([&] { return driver_->stop(); }, "stop"), ASE_OK);
}

TEST_F(AsioStreaming, TheSwitchAfterARateChangeSaysSoAndTheNextOnesDoNot) {
    host_.supportsTimeInfo = 1;
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(4 * halfPeriod());
    ASSERT_TRUE(host_.awaitSwitches(3));
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver_->getSampleRate(&rate), ASE_OK);
    const ASIOSampleRate other = rate == 96000.0 ? 48000.0 : 96000.0;
    EXPECT_EQ(whileRunning([&] { return driver_->setSampleRate(other); }, "rate change"), ASE_OK);
    EXPECT_EQ(host_.messages().back(), kAsioResetRequest);
    const size_t after = host_.switches().size();
    // The halves may have grown with the rate: time enough for three at any size here.
    runFor(40 * km::kMillisecond);
    ASSERT_TRUE(host_.awaitSwitches(after + 3));
    // Exactly one switch says the rate changed (one during the change itself
    // may be it); those before and after it carry 7.
    const std::vector<HostRecorder::Switch> switches = host_.switches();
    std::vector<ULONG> flags;
    for (const HostRecorder::Switch& s : switches) flags.push_back(s.flags);
    const auto changed = std::find(flags.begin(), flags.end(), 23u);
    ASSERT_NE(changed, flags.end());
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 23u), 1);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 7u), LONG(flags.size()) - 1);
    EXPECT_EQ(switches[size_t(changed - flags.begin())].rate, other);
    EXPECT_EQ(switches.back().rate, other);
    ASSERT_EQ(whileRunning([&] { return driver_->stop(); }, "stop"), ASE_OK);
}

TEST_F(AsioStreaming, AHostWithoutTimeInfoGetsPlainSwitchesAndPositionsOneBehind) {
    host_.supportsTimeInfo = 0;
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    std::vector<int64_t> positions;
    host_.onSwitch = [&](const HostRecorder::Switch&) {
        driver_->getSamplePosition(&position, &stamp);
        positions.push_back(ToInt64(position));
    };
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(6 * halfPeriod());
    ASSERT_TRUE(host_.awaitSwitches(4));
    ASSERT_EQ(whileRunning([&] { return driver_->stop(); }, "stop"), ASE_OK);
    const std::vector<HostRecorder::Switch> switches = host_.switches();
    for (const HostRecorder::Switch& s : switches) EXPECT_FALSE(s.timeInfo);
    ASSERT_GE(positions.size(), 4u);
    // Inside switch n (from 1) the position is that of switch n - 1, 0 for the first two.
    EXPECT_EQ(positions[0], 0);
    EXPECT_EQ(positions[1], 0);
    EXPECT_EQ(positions[2], frames_);
    EXPECT_EQ(positions[3], 2 * int64_t(frames_));
    EXPECT_EQ(ToInt64(stamp) % 1000000, 0) << "milliseconds as nanoseconds";
}

TEST_F(AsioStreaming, AReleasedRunningDriverLeavesTheDeviceFreeForTheNextHost) {
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(4 * halfPeriod());
    release();
    EXPECT_EQ(clientRig_.rig().adapter()->GetClientEvent(kAsioClient), nullptr);
    EXPECT_EQ(clientRig_.rig().adapter()->Engine()->AnyClientActive(), 0u);

    driver_ = createDriver();
    ASSERT_TRUE(driver_);
    EXPECT_EQ(driver_->init(nullptr), ASIOTrue) << "the next host attaches at once";
}

TEST_F(AsioStreaming, AnUnpluggedDeviceAsksTheHostToResetAndANewObjectAttachesAfterThePlug) {
    ASSERT_NO_FATAL_FAILURE(createBuffers());
    ASSERT_EQ(whileRunning([&] { return driver_->start(); }, "start"), ASE_OK);
    runFor(4 * halfPeriod());
    letTimePass([&] { clientRig_.rig().unplug(); }, "unplug");
    EXPECT_NE(host_.messages().back(), kAsioResetRequest) << "heard only while the host's thread takes messages";
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    ASSERT_FALSE(host_.messages().empty());
    EXPECT_EQ(host_.messages().back(), kAsioResetRequest);

    // Detached, the object answers with the results of failed requests.
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver_->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(driver_->setSampleRate(rate == 96000.0 ? 48000.0 : 96000.0), ASE_NoClock);
    EXPECT_EQ(driver_->stop(), ASE_HWMalfunction);
    EXPECT_EQ(driver_->init(nullptr), ASIOTrue) << "still active";
    LONG size = -1, unused = 0;
    EXPECT_EQ(driver_->getBufferSize(&unused, &unused, &size, &unused), ASE_OK);
    EXPECT_EQ(size, 0) << "init read the frames again, from a device that is gone";
    release();

    ASSERT_EQ(clientRig_.rig().start(), STATUS_SUCCESS);
    driver_ = createDriver();
    ASSERT_TRUE(driver_);
    EXPECT_EQ(driver_->init(nullptr), ASIOTrue);
}

// The round trip a host measures on the loop-back device, against what
// getLatencies tells it: a ramp out of both outputs from the first switch
// on, found in the left input. Every frame of the ramp that came back must
// have come back at the same distance, and that distance must be the
// reported input and output latency plus the cable's delay, within one
// packet, at each latency code a control panel offers and in both rate
// families.
struct LatencyCase {
    ULONG code;
    ULONG rate;
};

class ReportedLatency : public AsioStreaming, public ::testing::WithParamInterface<LatencyCase> {
protected:
    ReportedLatency() : AsioStreaming(loopback(kCableFrames)) {}

    void SetUp() override {
        IAdapterCommon* adapter = clientRig_.rig().adapter();
        ASSERT_NE(adapter, nullptr);
        // Before the driver maps the pool: the adapter refuses a strict change after.
        ASSERT_EQ(adapter->ChangeSampleRate(GetParam().rate, 1), 1u);
        ASSERT_EQ(adapter->SetLatencyCode(GetParam().code, 1), 1u);
        AsioStreaming::SetUp();
    }

    // One start, `switches` switches, one stop; the input frames heard, or
    // nothing when device time passed during the start. The path's delay
    // holds for a start in which both directions begin together and the
    // host has the first half; a start that a busy machine stretches (a
    // thread of the driver passing time while this one waits in the kernel)
    // measures the machine instead.
    std::optional<std::vector<int32_t>> streamRamp(size_t switches) {
        std::vector<int32_t> heard(switches * size_t(frames_), 0);
        std::atomic<size_t> next{0};
        host_.onSwitch = [&](const HostRecorder::Switch& at) {
            const size_t first = next.fetch_add(1) * size_t(frames_);
            auto* left = static_cast<int32_t*>(infos_[0].buffers[at.half]);
            auto* right = static_cast<int32_t*>(infos_[1].buffers[at.half]);
            const auto* in = static_cast<const int32_t*>(infos_[2].buffers[at.half]);
            for (size_t i = 0; i < size_t(frames_); ++i) {
                left[i] = ramp(first + i);
                right[i] = -ramp(first + i);
                if (first + i < heard.size()) heard[first + i] = in[i];
            }
        };
        const size_t before = host_.switches().size();
        // On this thread: time passes only as the start's own waits need it.
        const km::Nanoseconds started = clock().now();
        EXPECT_EQ(driver_->start(), ASE_OK);
        const bool undisturbed = clock().now() - started <= kMicroframe;
        runFor(km::Nanoseconds(switches + 1) * halfPeriod());
        EXPECT_TRUE(host_.awaitSwitches(before + switches)) << "heard " << host_.switches().size() - before;
        EXPECT_EQ(whileRunning([&] { return driver_->stop(); }, "stop"), ASE_OK);
        host_.onSwitch = nullptr;
        if (!undisturbed) return std::nullopt;
        return heard;
    }
    static int32_t ramp(size_t at) { return int32_t((at + 1) << 8); }

    static constexpr uint32_t kCableFrames = device::kLoopbackVariantDelayFrames;
};

TEST_P(ReportedLatency, TheRoundTripOnTheLoopBackIsTheReportedLatencyPlusTheCable) {
    const LatencyCase& c = GetParam();
    ASSERT_EQ(frames_, LONG(framesPerHalf(c.code, c.rate)));
    LONG input = 0, output = 0;
    ASSERT_EQ(driver_->getLatencies(&input, &output), ASE_OK);
    EXPECT_GE(input, frames_) << "a half must fill before the host reads it";
    EXPECT_GE(output, frames_) << "a half the host writes plays after the one playing now";
    const long expected = long(input) + long(output) + long(kCableFrames);

    ASSERT_NO_FATAL_FAILURE(createBuffers());
    // Long enough for the ramp to come back well past the reported round trip.
    const size_t switches = size_t(expected / frames_) + 8;
    std::optional<std::vector<int32_t>> heard;
    for (int attempt = 0; attempt < 3 && !heard && !HasFailure(); ++attempt) heard = streamRamp(switches);
    if (HasFailure()) return;
    if (!heard) GTEST_SKIP() << "device time passed during each of three starts: the machine is too busy";

    const auto back = std::find_if(heard->begin(), heard->end(), [](int32_t v) { return v != 0; });
    ASSERT_NE(back, heard->end()) << "nothing came back";
    const size_t arrived = size_t(back - heard->begin());
    const size_t sent = size_t(uint32_t(*back) >> 8) - 1;
    ASSERT_LE(sent, arrived);
    const long measured = long(arrived - sent);
    for (size_t at = arrived; at < heard->size(); ++at)
        ASSERT_EQ((*heard)[at], ramp(at - size_t(measured))) << "input frame " << at << ", round trip " << measured;

    const long packet = long(c.rate / 8000);
    EXPECT_LE(std::abs(measured - expected), packet) << "measured " << measured << " frames, reported input " << input
                                                     << " + output " << output << " + the cable's " << kCableFrames;
}

INSTANTIATE_TEST_SUITE_P(
    OfferedCodesInBothFamilies, ReportedLatency,
    ::testing::ValuesIn(std::vector<LatencyCase>{
        {2, 48000}, {4, 48000}, {6, 48000}, {8, 48000}, {2, 96000}, {4, 96000}, {6, 96000}, {8, 96000}}),
    [](const auto& row) { return "Code" + std::to_string(row.param.code) + "At" + std::to_string(row.param.rate); });

}  // namespace
}  // namespace velmo::testing
