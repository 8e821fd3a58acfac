// The driver object as a host queries it: identity, channels, sizes, rates,
// the clock source, channel descriptions and the optional selectors, with
// the device there and with the device held or absent.
#include <cstring>
#include <string>

#include "devclient/device_interface.h"
#include "tests/asio/host_fixture.h"

namespace velmo::testing {
namespace {

using AsioDriver = AsioHost;

// A driver object that could not have the device: created, but not active,
// and saying why.
void expectInactive(IASIO& driver) {
    // An inactive object is still valid to call: init answers ASIOFalse and the message names the
    // failure, where an active object gives just its name.
    EXPECT_EQ(driver.init(nullptr), ASIOFalse);
    char error[124] = {};
    driver.getErrorMessage(error);
    EXPECT_STREQ(error, "VELMOASIO Open Fail");
}

TEST_F(AsioDriver, AHostLearnsTheDeviceAsTheDriverReportsIt) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "VELMO");
    EXPECT_EQ(driver->getDriverVersion(), 2);
    char error[124] = {};
    driver->getErrorMessage(error);
    EXPECT_STREQ(error, "VELMO");

    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);

    // The expected size is read from the kernel side of the test rig, so the driver's answer is
    // checked against the device and not against a fixed number.
    const LONG frames = LONG(clientRig_.rig().adapter()->GetBufferFrames());
    ASSERT_GT(frames, 0);
    // Granularity starts at -1 because the expected answer is 0; a driver that never wrote it
    // would otherwise pass.
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    // Minimum, maximum and preferred are all the device's block, so a host is offered exactly one
    // size.
    EXPECT_EQ(minSize, frames);
    EXPECT_EQ(maxSize, frames);
    EXPECT_EQ(preferred, frames);
    EXPECT_EQ(granularity, 0);
    // More than the block each way: the path to the device holds more (the
    // loop-back round trip checks the figures, tests/asio/streaming_test.cpp).
    LONG inputLatency = 0, outputLatency = 0;
    EXPECT_EQ(driver->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    EXPECT_GT(inputLatency, frames);
    EXPECT_GT(outputLatency, frames);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, double(clientRig_.rig().adapter()->GetCurrentRate())) << "the rate the driver runs at";

    ASIOClockSource clocks[2] = {};
    // The count works both ways: it goes in as the room in the array, 2, and comes back as the
    // number of sources filled in, 1.
    LONG sources = 2;
    EXPECT_EQ(driver->getClockSources(clocks, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "VELMO Clock");
}

TEST_F(AsioDriver, TheLatenciesFollowARateChangeIntoTheOtherFamily) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    // No init call comes first: an object that got the device at creation already accepts a rate
    // change. Setting 48000 gives a known base whatever rate the rig started with.
    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    LONG input = 0, output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    // Twice the frames in a half, twice the frames a packet carries: every
    // part of the path doubles, and so does the device's 2 ms start.
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    LONG doubledInput = 0, doubledOutput = 0;
    ASSERT_EQ(driver->getLatencies(&doubledInput, &doubledOutput), ASE_OK);
    // The doubling is exact, so a part of the latency kept as a fixed number of frames would fail
    // here.
    EXPECT_EQ(doubledInput, 2 * input);
    EXPECT_EQ(doubledOutput, 2 * output);
}

// The fraction is dropped before the table is searched: 44100.9 becomes 44100 and is accepted,
// while 44099.9 becomes 44099 and is refused. The value 1e300 fits no integer type, so it must be
// turned down without relying on the result of such a conversion.
TEST_F(AsioDriver, OnlyTheRatesOfTheTableAreAcceptedTruncatedTowardZero) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    struct Case {
        ASIOSampleRate rate;
        ASIOError expected;
    } const cases[] = {
        {44100.0, ASE_OK},      {48000.0, ASE_OK},       {88200.0, ASE_OK},    {96000.0, ASE_OK},
        {176400.0, ASE_OK},     {192000.0, ASE_OK},      {44100.9, ASE_OK},    {44099.9, ASE_NoClock},
        {22050.0, ASE_NoClock}, {-48000.0, ASE_NoClock}, {1e300, ASE_NoClock}, {0.0, ASE_NoClock},
    };
    for (const Case& c : cases) EXPECT_EQ(driver->canSampleRate(c.rate), c.expected) << c.rate;
}

TEST_F(AsioDriver, ARateChangeReachesTheDeviceTellsTheHostAndAsksForAReset) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo info{ASIOFalse, 0, {}};
    ASIOSampleRate current = 0;
    ASSERT_EQ(driver->getSampleRate(&current), ASE_OK);
    LONG size = 0, unused = 0;
    ASSERT_EQ(driver->getBufferSize(&unused, &unused, &size, &unused), ASE_OK);
    // A count of zero hands over the callbacks without placing a buffer. The rate change below
    // needs them to reach the host.
    ASSERT_EQ(driver->createBuffers(&info, 0, size, host_.callbacks()), ASE_OK) << "the host's callbacks, no buffers";

    // Both counts are taken after createBuffers, which sends messages of its own.
    const size_t before = clientRig_.link().controlCount();
    const size_t messagesBefore = host_.messages().size();
    // Setting the rate already in use is a success that does nothing: no request to the device, no
    // rate callback and no message to the host.
    EXPECT_EQ(driver->setSampleRate(current), ASE_OK);
    EXPECT_EQ(clientRig_.link().controlCount(), before) << "the current rate sends nothing";
    EXPECT_TRUE(host_.rateChanges().empty());
    EXPECT_EQ(host_.messages().size(), messagesBefore);

    // The choice always differs from the current rate, so the call cannot end early as the one
    // above did.
    const ASIOSampleRate other = current == 96000.0 ? 48000.0 : 96000.0;
    EXPECT_EQ(driver->setSampleRate(other), ASE_OK);
    const std::vector<DeviceControlRecord> sent = requests(12);
    ASSERT_EQ(sent.size(), 1u);
    // The request carries the rate as a whole number of Hz in word12.
    EXPECT_EQ(sent[0].word12, uint32_t(other));
    EXPECT_EQ(host_.rateChanges(), std::vector<double>{other});
    // The reset request is the last message sent. The block size has changed with the rate, so the
    // host has to ask for it again and create new buffers.
    EXPECT_EQ(host_.messages().back(), kAsioResetRequest);
    ASIOSampleRate now = 0;
    EXPECT_EQ(driver->getSampleRate(&now), ASE_OK);
    EXPECT_EQ(now, other);
    LONG after = 0;
    ASSERT_EQ(driver->getBufferSize(&unused, &unused, &after, &unused), ASE_OK);
    EXPECT_EQ(after, LONG(clientRig_.rig().adapter()->GetBufferFrames())) << "block frames follow the rate";
    EXPECT_NE(after, size);
}

// Numbers in the names count from 1 while channels count from 0, so channel 1 is "VELMO Audio 2
// 1/2". The ending names the pair and is the same for both channels, and inputs and outputs share
// their names.
TEST_F(AsioDriver, ChannelsAreDescribedInPairsAndOnlyTheDevicesTwoPerDirection) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        LONG channel;
        ASIOBool isInput;
        ASIOError expected;
        const char* name;
    } const cases[] = {
        {0, ASIOTrue, ASE_OK, "VELMO Audio 1 1/2"},  {1, ASIOTrue, ASE_OK, "VELMO Audio 2 1/2"},
        {0, ASIOFalse, ASE_OK, "VELMO Audio 1 1/2"}, {1, ASIOFalse, ASE_OK, "VELMO Audio 2 1/2"},
        {2, ASIOTrue, ASE_InvalidParameter, ""},     {2, ASIOFalse, ASE_InvalidParameter, ""},
        {-1, ASIOFalse, ASE_InvalidParameter, ""},
    };
    for (const Case& c : cases) {
        // The structure is zeroed for each case, so a refused channel has to leave the name empty
        // and no text carries over from the case before.
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(driver->getChannelInfo(&info), c.expected) << c.channel << " input " << c.isInput;
        EXPECT_STREQ(info.name, c.name);
        if (c.expected == ASE_OK) {
            EXPECT_EQ(info.isActive, ASIOTrue);
            // Samples are 32-bit little-endian integers, which is where the 4 bytes per frame in
            // each half buffer come from.
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
            EXPECT_EQ(info.channelGroup, 0);
        }
    }
}

// Served selectors answer ASE_SUCCESS, which in ASIO is a different value from the ASE_OK that the
// other methods return. A host comparing with the wrong one would read a success as a failure.
TEST_F(AsioDriver, OnlyTheTimeCodeAndInputMonitorSelectorsAreServed) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    ASIOInputMonitor monitor{-1, 0, 0x20000000, ASIOTrue, 0};
    struct Case {
        LONG selector;
        ASIOError expected;
    } const cases[] = {
        {kAsioEnableTimeCodeRead, ASE_SUCCESS},
        {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioSetInputMonitor, ASE_SUCCESS},
        {kAsioTransport, ASE_NotPresent},
        {kAsioCanTimeInfo, ASE_NotPresent},
        {kAsioSetIoFormat, ASE_NotPresent},
        {0, ASE_NotPresent},
    };
    for (const Case& c : cases) EXPECT_EQ(driver->future(c.selector, &monitor), c.expected) << c.selector;
    // ASE_NotPresent tells the host that the driver makes no use of this call, so it need not make
    // it after each block.
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    // Index 0 is the single source that getClockSources lists, so any other index is out of range.
    EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
}

// Hosts pass null where they should not; the driver refuses instead of writing through it.
TEST_F(AsioDriver, NullOutputsAreRefusedNotWrittenThrough) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    LONG value = 0;
    // One pointer is valid and the other null, so a check of the first argument alone would not be
    // enough for the driver to pass.
    EXPECT_EQ(driver->getChannels(nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getLatencies(&value, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getBufferSize(&value, &value, nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getClockSources(nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
    ASIOSamples position{};
    EXPECT_EQ(driver->getSamplePosition(&position, nullptr), ASE_InvalidParameter);
    // A null list is refused when the count says that it has entries.
    EXPECT_EQ(driver->createBuffers(nullptr, 2, 64, host_.callbacks()), ASE_InvalidParameter);
    ASIOBufferInfo info{ASIOFalse, 0, {}};
    EXPECT_EQ(driver->createBuffers(&info, 1, 64, nullptr), ASE_InvalidParameter);
    // These two return nothing, so the test is simply that they come back without writing through
    // the null pointer.
    driver->getDriverName(nullptr);
    driver->getErrorMessage(nullptr);
}

TEST_F(AsioDriver, ASecondObjectWhileTheFirstLivesIsInactiveAndLeavesTheFirstAlone) {
    com::Ref<IASIO> first = createDriver();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    {
        com::Ref<IASIO> second = createDriver();
        ASSERT_TRUE(second) << "creation never fails for want of the device";
        // The first object holds the device, so the second is created but stays inactive.
        expectInactive(*second.get());
        LONG value = 0;
        EXPECT_EQ(second->getChannels(&value, &value), ASE_NotPresent);
        // The rate 96000 is in the table, yet the answer is ASE_NotPresent and not ASE_OK: without
        // the device no rate is accepted.
        EXPECT_EQ(second->canSampleRate(96000.0), ASE_NotPresent);
        EXPECT_EQ(second->getLatencies(&value, &value), ASE_NotPresent);
        EXPECT_EQ(second->start(), ASE_NotPresent);
        ASIOClockSource clock{};
        EXPECT_EQ(second->getClockSources(&clock, &value), ASE_OK) << "clock sources need no device";
        EXPECT_EQ(second->setClockSource(0), ASE_OK);
    }
    // Releasing the refused object must not close the device under the first.
    LONG size = 0, unused = 0;
    EXPECT_EQ(first->getBufferSize(&unused, &unused, &size, &unused), ASE_OK);
    EXPECT_EQ(first->canSampleRate(48000.0), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(first->getSampleRate(&rate), ASE_OK);
    // The rate has to differ from the current one, because setting the same rate sends nothing and
    // would succeed without touching the device.
    EXPECT_EQ(first->setSampleRate(rate == 96000.0 ? 48000.0 : 96000.0), ASE_OK)
        << "the first still reaches the device";
}

TEST_F(AsioDriver, ADeviceAnotherAsioClientHoldsIsRefused) {
    // Another client has registered the ASIO event: the device is taken.
    CDeviceInterface other;
    ASSERT_TRUE(other.OpenDevice("VELMODRV"));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The first argument registers the event with 1 and takes it back with 0, as the cleanup below
    // does.
    ASSERT_TRUE(other.SetClientEvent(1, 2, event));
    ULONG busy = 0;
    // This confirms that the device really counts as taken; otherwise the refusal below might have
    // another cause.
    ASSERT_TRUE(other.IsAsioClientActive(&busy));
    ASSERT_EQ(busy, 1u);
    {
        com::Ref<IASIO> driver = createDriver();
        ASSERT_TRUE(driver);
        expectInactive(*driver.get());
    }
    // The registration is withdrawn and the device closed before the event handle is, so the
    // driver is never left with a closed handle.
    ASSERT_TRUE(other.SetClientEvent(0, 2, nullptr));
    other.CloseDevice();
    CloseHandle(event);
    // A new object is needed: the device is taken at creation, and the refused one went away with
    // its block.
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "free again, the next object attaches";
}

TEST_F(AsioDriver, WithNoDeviceTheObjectIsInactiveAndSaysWhy) {
    // The device has to go before the object is created, since that is when the driver looks for
    // it.
    clientRig_.rig().unplug();
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    expectInactive(*driver.get());
    EXPECT_EQ(driver->canSampleRate(96000.0), ASE_NotPresent);
    // The missing device takes precedence over the bad rate: with a device 22050 gives
    // ASE_NoClock, here it gives the same answer as a valid rate.
    EXPECT_EQ(driver->canSampleRate(22050.0), ASE_NotPresent);
    EXPECT_EQ(driver->createBuffers(nullptr, 0, 64, host_.callbacks()), ASE_NotPresent);
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    // This selector succeeds without a device and with a null parameter, so the answer says
    // nothing about whether monitoring took effect.
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, nullptr), ASE_SUCCESS);
}

}  // namespace
}  // namespace velmo::testing
