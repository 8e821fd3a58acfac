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
#include <thread>

#include "platform/km/dispatcher.h"
#include "tests/asio/host_fixture.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;
constexpr LONG kLeft = 0x12345600;
constexpr LONG kRight = -0x6543ab00;

device::Config loopback() {
    device::Config config;
    config.analog.capture = device::CaptureSource::Loopback;
    return config;
}

class AsioStreaming : public AsioHost {
protected:
    AsioStreaming() : AsioHost(loopback()) {}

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
    // signalled is taken by the worker before more time passes, so no signal
    // ever falls on one still pending (the event is auto-reset: two would
    // make one switch).
    void runFor(km::Nanoseconds duration) {
        for (km::Nanoseconds passed = 0; passed < duration; passed += kMicroframe) {
            clock().advance(kMicroframe);
            PKEVENT event = clientRig_.rig().adapter()->GetClientEvent(kAsioClient);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (event && KeReadStateEvent(event) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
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
    // Halves may complete while the start waits for the engine too.
    const size_t duringStart = size_t((clock().now() - before) / halfPeriod()) + 1;
    runFor(20 * halfPeriod());
    ASSERT_TRUE(host_.awaitSwitches(19)) << "heard " << host_.switches().size();
    EXPECT_LE(host_.switches().size(), 21 + duringStart) << "one switch per half";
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

}  // namespace
}  // namespace velmo::testing
