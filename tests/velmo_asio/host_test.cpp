// asiohost::AsioHost against the real velmoasio in this process, as a host meets it:
// the library registered into the test's registry, listed, created through
// CoCreateInstance, and streaming on the simulated loop-back device under the
// real driver, on the manual clock. No device client of its own is linked
// in: the one in velmoasio must be the process's only one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "asio/driver_ids.h"
#include "tests/asio/host_fixture.h"
#include "platform/com/com_runtime.h"
#include "platform/km/dispatcher.h"
#include "platform/registry/key_constants.h"
#include "platform/win/windows.h"
#include "tests/support/time_passing.h"
#include "tools/velmo-asio/asio_host.h"
#include "tools/velmo-asio/driver_list.h"
#include "tools/velmo-asio/signal_finder.h"

namespace velmo::testing {
namespace {

using asiohost::ChannelFacts;
using asiohost::DriverEntry;
using asiohost::DriverFacts;
using asiohost::Half;
using asiohost::HostState;
using asiohost::Layout;
using asiohost::Processor;
using AsioHostFixture = velmo::testing::AsioHost;
using Host = asiohost::AsioHost;
// One step of device time: 125 us, so eight steps make a millisecond, and at 48000 Hz one step
// covers 6 frames.
constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;

// The default device with one change: its analog capture takes the loop-back source. LayoutOrder
// needs that to find its own output in the inputs.
device::Config loopback() {
    device::Config config;
    config.analog.capture = device::CaptureSource::Loopback;
    return config;
}

// Adds a driver under the registry key that readDriverList is tested against. It returns void
// because ASSERT_EQ leaves only the function it stands in, so the callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void writeListEntry(const char* name, const char* classId) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\ASIO\\") + name).c_str(), &key), ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminating zero: "not a class id" has 14 characters
    // and is stored as 15 bytes.
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(classId), DWORD(std::strlen(classId) + 1));
    RegCloseKey(key);
}

// Writes a ramp on the outputs (the right one negated) and keeps the left
// input; counts whether a switch is under way, so that device time waits for it.
class RampProbe final : public Processor {
public:
    // `frames` is the room for heard input and never grows. With 0 nothing is kept, which suits
    // the tests that need only a processor to prepare or to run with.
    explicit RampProbe(size_t frames) : heard_(frames, 0) {}
    void process(const Half& half) override {
        inSwitch_.store(true);
        for (LONG i = 0; i < half.frames; ++i) {
            // The frame's index since the start of streaming, not within the half: with
            // half.position 512 and i = 3 it is 515. The ramp therefore runs on across switches
            // without a seam.
            const size_t at = size_t(half.position + i);
            if (half.outputs.size() > 0) half.outputs[0][i] = ramp(at);
            if (half.outputs.size() > 1) half.outputs[1][i] = -ramp(at);
            // Frames beyond the room are dropped. Switches may go on between the last one waited
            // for and the stop, and these must not write past the vector.
            if (at < heard_.size() && !half.inputs.empty()) heard_[at] = half.inputs[0][i];
            // Once a frame differs the flag stays false. Silence on both inputs passes, as 0
            // equals -0, so the flag means something only together with a ramp that was found.
            if (at < heard_.size() && half.inputs.size() > 1) rightMatches_ &= half.inputs[1][i] == -half.inputs[0][i];
        }
        inSwitch_.store(false);
    }
    // Frame 0 gives 256 and frame 1 gives 512, so the ramp's first frame already differs from
    // silence. The low byte is zero, which leaves the whole value in the top 24 bits. It fits
    // int32_t while at + 1 stays below 2^23.
    static int32_t ramp(size_t at) { return int32_t((at + 1) << 8); }
    bool inSwitch() const { return inSwitch_.load(); }
    // A reference to a plain vector that process() writes to, so read it after host.stop(), as the
    // tests do. The same goes for rightMatches().
    const std::vector<int32_t>& heard() const { return heard_; }
    bool rightMatches() const { return rightMatches_; }

private:
    std::vector<int32_t> heard_;
    // Atomic because runSwitches polls it while process() may be running. It is the one member
    // read during streaming.
    std::atomic<bool> inSwitch_{false};
    bool rightMatches_ = true;
};

// Joins the fixture's driver to the loop-back device and a manual clock. Device time stands still
// unless a test moves it, through runSwitches or through meanwhile.
class InProcessDriver : public AsioHostFixture {
protected:
    InProcessDriver() : AsioHostFixture(loopback()) {}

    com::Ref<IASIO> create() { return createDriver(); }
    km::ManualClock& clock() { return clientRig_.rig().clock(); }
    // Calls that start or stop the engine wait for device time.
    void meanwhile(const std::function<void()>& call, const char* what) { whileTimePasses(&clock(), call, what); }

    // Device time passes a microframe at a time until `count` more switches
    // were heard; a half the driver signalled is taken by the host, and its
    // switch is done, before time moves on (a signal falling on one still
    // pending would fold two halves into one switch).
    bool runSwitches(Host& host, const RampProbe& probe, uint64_t count) {
        // Counted from the switches already heard, so a test can call this again in the same
        // stream.
        const uint64_t target = host.switches() + count;
        // The limit is on the real clock, since device time moves only in this loop. A host that
        // stops taking switches ends in false after 60 seconds, not in a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (host.switches() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock().advance(kMicroframe);
            PKEVENT event = clientRig_.rig().adapter()->GetClientEvent(kAsioClient);
            // KeReadStateEvent looks at the event without resetting it, so this polling does not
            // take the signal away from the host. With no client event the probe's flag alone
            // decides.
            while ((event && KeReadStateEvent(event)) || probe.inSwitch()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                // Sleeping gives the host's thread time to run while device time stands still.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        return true;
    }
    // PeekMessageA hands out messages of the calling thread only, so this belongs on the thread
    // that created the driver. It returns once the queue is empty and does not block.
    void takeMessages() {
        MSG message{};
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
};

TEST_F(InProcessDriver, TheListNamesTheRegisteredDriverAndTheDefaultIsVelmosEvenWhenNotFirst) {
    // Both added names sort before the driver's own, which puts them at 0 and 1 and the registered
    // driver at 2. Picking the first entry would then be seen as wrong.
    ASSERT_NO_FATAL_FAILURE(writeListEntry("AAA Other", "{00000000-1111-2222-3333-444444444444}"));
    ASSERT_NO_FATAL_FAILURE(writeListEntry("AAB Broken", "not a class id"));
    const std::vector<DriverEntry> list = asiohost::readDriverList();
    ASSERT_EQ(list.size(), 3u);
    // An entry whose class id cannot be parsed stays in the list with no id, so a user can still
    // see it.
    EXPECT_EQ(list[1].classId, std::nullopt);
    EXPECT_EQ(list[2].name, velmoasio::kDriverListName);
    EXPECT_EQ(list[2].description, velmoasio::kDriverDescription);
    ASSERT_TRUE(list[2].classId);
    EXPECT_EQ(*list[2].classId, velmoasio::kDriverClassId);

    struct Choice {
        const char* asked;
        const char* chosen;  // null: refused
    };
    // "aaa other" finds "AAA Other", so case does not count. "AAB Broken" is listed but has no
    // class id to create a driver from, and is refused just like a name that is not there.
    const Choice choices[] = {
        {"", velmoasio::kDriverListName},
        {"aaa other", "AAA Other"},
        {"AAB Broken", nullptr},
        {"nothing by this name", nullptr},
    };
    for (const Choice& choice : choices) {
        SCOPED_TRACE(choice.asked);
        std::string error;
        const DriverEntry* entry = asiohost::chooseDriver(list, choice.asked, error);
        if (!choice.chosen) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_NE(entry, nullptr) << error;
            EXPECT_EQ(entry->name, choice.chosen);
        }
    }
}

TEST_F(InProcessDriver, AHostLearnsTheDevicesChannelsSizesRatesAndClock) {
    com::Ref<IASIO> driver = create();
    ASSERT_TRUE(driver);
    // Host is given a bare pointer, so it is declared after the Ref that owns the driver and is
    // destroyed before it.
    Host host(driver.get());
    std::string error;
    ASSERT_TRUE(host.init(error)) << error;
    const DriverFacts facts = host.query();
    EXPECT_EQ(facts.name, "VELMO");
    EXPECT_EQ(facts.inputs, 2);
    EXPECT_EQ(facts.outputs, 2);
    EXPECT_GT(facts.preferredSize, 0);
    EXPECT_EQ(facts.minSize, facts.preferredSize);
    EXPECT_EQ(facts.rates, (std::vector<double>{44100, 48000, 88200, 96000, 176400, 192000}));
    ASSERT_EQ(facts.clocks.size(), 1u);
    EXPECT_STREQ(facts.clocks[0].name, "VELMO Clock");
    // Inputs come first, then outputs: 0 and 1 are the inputs, 2 and 3 the outputs. Index 1 is
    // therefore the second input.
    ASSERT_EQ(facts.channels.size(), 4u);
    EXPECT_TRUE(facts.channels[0].input);
    EXPECT_EQ(facts.channels[1].name, "VELMO Audio 2 1/2");
    EXPECT_FALSE(facts.channels[3].input);
    for (const ChannelFacts& channel : facts.channels) EXPECT_EQ(asiohost::sampleTypeName(channel.type), "Int32LSB");
}

TEST_F(InProcessDriver, ASecondHostIsToldTheDriverIsNotActiveAndWhy) {
    com::Ref<IASIO> first = create();
    Host holder(first.get());
    std::string error;
    ASSERT_TRUE(holder.init(error)) << error;
    com::Ref<IASIO> second = create();
    ASSERT_TRUE(second);
    Host refused(second.get());
    // Creating a second driver object works; it is init that fails, while `holder` still has the
    // device. The refused host stays Loaded and does not become Initialised.
    EXPECT_FALSE(refused.init(error));
    EXPECT_NE(error.find("ASIO Open Fail"), std::string::npos) << error;
    EXPECT_EQ(refused.state(), HostState::Loaded);
}

TEST_F(InProcessDriver, PrepareRefusesWhatTheDriverCannotGiveAndStaysInitialised) {
    com::Ref<IASIO> driver = create();
    Host host(driver.get());
    std::string error;
    ASSERT_TRUE(host.init(error)) << error;
    RampProbe probe(0);
    // Inputs, outputs, outputs first, buffer size. The rows ask for a third input, a third output,
    // and a size the driver does not offer; the other tests pass 0 as the size.
    const Layout refusals[] = {{3, 2, true, 0}, {2, 3, false, 0}, {2, 2, true, 100000}};
    for (const Layout& layout : refusals) {
        // Cleared for each row, or the text left by the row before would satisfy the check that an
        // error was given.
        error.clear();
        EXPECT_FALSE(host.prepare(layout, probe, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(host.state(), HostState::Initialised);
    }
    EXPECT_FALSE(host.useRate(22050, error));
    EXPECT_NE(error.find("22050"), std::string::npos) << error;
}

class LayoutOrder : public InProcessDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(LayoutOrder, WhatTheHostPlaysComesBackSampleExactInItsInputs) {
    com::Ref<IASIO> driver = create();
    Host host(driver.get());
    std::string error;
    ASSERT_TRUE(host.init(error)) << error;
    ASSERT_TRUE(host.useRate(48000, error)) << error;
    constexpr uint64_t kSwitches = 40;
    // A first prepare with an empty probe serves only to learn the buffer size, from which the
    // real probe gets its room. Dispose must come between the two prepares.
    RampProbe probe(0);
    ASSERT_TRUE(host.prepare({2, 2, GetParam(), 0}, probe, error)) << error;
    RampProbe heard(size_t(kSwitches) * size_t(host.bufferSize()));
    host.dispose();
    ASSERT_TRUE(host.prepare({2, 2, GetParam(), 0}, heard, error)) << error;
    // Room for 40 times. The host may hear more switches before it stops, yet the number kept must
    // not pass this.
    host.keepSwitchTimes(size_t(kSwitches));
    bool started = false;
    meanwhile([&] { started = host.start(error); }, "start");
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(runSwitches(host, heard, kSwitches)) << "heard " << host.switches();
    meanwhile([&] { host.stop(); }, "stop");
    EXPECT_EQ(host.position(), int64_t(host.switches()) * host.bufferSize());
    EXPECT_EQ(host.switchTimes().size(), size_t(kSwitches)) << "kept as many as there was room for";

    // The ramp from its first frame, wherever the path delays it.
    const std::vector<int32_t> ramp = [] {
        std::vector<int32_t> r(512);
        for (size_t i = 0; i < r.size(); ++i) r[i] = RampProbe::ramp(i);
        return r;
    }();
    // Looks for the first 512 frames of the ramp, and the offset where they begin is the round
    // trip. From there each frame must follow: with a delay of d, frame d holds 256 and frame d +
    // 10 holds 2816.
    const std::optional<size_t> delay = asiohost::findSignal(heard.heard(), ramp);
    ASSERT_TRUE(delay) << "the ramp did not come back whole";
    const std::vector<int32_t>& got = heard.heard();
    for (size_t at = *delay; at < got.size(); ++at)
        ASSERT_EQ(got[at], RampProbe::ramp(at - *delay)) << "frame " << at << " of a round trip of " << *delay;
    EXPECT_TRUE(heard.rightMatches()) << "the right output came back in the right input";
}

INSTANTIATE_TEST_SUITE_P(Buffers, LayoutOrder, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "OutputsFirst" : "InputsFirst"; });

TEST_F(InProcessDriver, ARateChangeWhileStreamingAsksTheHostToRebuild) {
    com::Ref<IASIO> driver = create();
    Host host(driver.get());
    std::string error;
    ASSERT_TRUE(host.init(error)) << error;
    ASSERT_TRUE(host.useRate(48000, error)) << error;
    RampProbe probe(0);
    ASSERT_TRUE(host.prepare({2, 2, true, 0}, probe, error)) << error;
    EXPECT_FALSE(host.resetRequested());
    ASIOError changed = ASE_OK;
    // The rate is set on the driver directly, not through host.useRate, so the host can learn of
    // it only from the driver.
    meanwhile([&] { changed = driver->setSampleRate(96000); }, "rate change");
    ASSERT_EQ(changed, ASE_OK);
    EXPECT_TRUE(host.resetRequested());
    host.dispose();
    ASSERT_TRUE(host.prepare({2, 2, true, 0}, probe, error)) << error;
    EXPECT_FALSE(host.resetRequested()) << "new buffers answer the request";
}

TEST_F(InProcessDriver, ARemovedDeviceAsksForAResetOnTheHostsThreadAndANewDriverDoesNotComeUp) {
    com::Ref<IASIO> driver = create();
    // Held by pointer so that the test can destroy the host, and then the driver, at a chosen
    // moment before it creates the next one.
    auto host = std::make_unique<Host>(driver.get());
    std::string error;
    ASSERT_TRUE(host->init(error)) << error;
    RampProbe probe(0);
    ASSERT_TRUE(host->prepare({2, 2, true, 0}, probe, error)) << error;
    bool started = false;
    meanwhile([&] { started = host->start(error); }, "start");
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(runSwitches(*host, probe, 4));
    meanwhile([&] { clientRig_.rig().unplug(); }, "unplug");
    // The test's own thread has to dispatch its waiting messages before the reset request is
    // looked for.
    takeMessages();
    EXPECT_TRUE(host->resetRequested());
    // Released on the thread that created it, as hosts do: the driver's
    // hidden window can only be destroyed there.
    meanwhile([&] { host->stop(); }, "stop");
    // The host goes first because it still points at the driver that the next line lets go.
    host.reset();
    driver.reset();

    // The object can be created without a device. The missing device shows only when init tries to
    // open it.
    com::Ref<IASIO> next = create();
    ASSERT_TRUE(next);
    Host after(next.get());
    EXPECT_FALSE(after.init(error));
    EXPECT_NE(error.find("ASIO Open Fail"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmo::testing
