// The port side of a cyclic wave pin against a fake miniport that behaves
// like a real one: the format it opens with, the order of its lifecycle, the
// half it copies for each position, silence on underflow, frames lost on
// overflow, drain, and what it leaves behind when anything refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/pool.h"
#include "platform/portcls/wave_pin.h"
#include "tests/wave_system/fake_cyclic.h"

namespace wavetest {
namespace {

// Runs a pin and its fake miniport on a manual clock, so time passes only when a test advances it
// or a call waits. Frames written to the pin go into its queue, from there into one half of the
// cyclic buffer at start and at each service, and end up in the fake's record of converted bytes;
// capture runs the other way. The tests compare those bytes, the event log, the pin's counters and
// the pool's books with exact numbers. A pin has to be closed before the fixture opens another,
// because opening replaces the miniport.
constexpr pc::PcmFormat kStereo16{48000, 2, 16};
constexpr ULONG kFrameBytes = 4;
// At 4 bytes a frame a half is 256 bytes, the unit in which most expectations below are counted.
constexpr ULONG kHalfFrames = 64;

// Frames whose bytes tell their index: frame i holds i + 1 in both samples.
std::vector<uint8_t> numberedFrames(ULONG first, ULONG count) {
    std::vector<uint8_t> bytes(size_t(count) * kFrameBytes);
    for (ULONG i = 0; i < count; ++i) {
        // Counting from 1 keeps the first frame distinct from silence. The value wraps to 0 at
        // index 65535, far beyond the 9605 frames of the longest signal used here.
        const uint16_t value = uint16_t(first + i + 1);
        std::memcpy(&bytes[size_t(i) * 4], &value, 2);
        std::memcpy(&bytes[size_t(i) * 4 + 2], &value, 2);
    }
    return bytes;
}

class WavePinTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so a pin left open by a test or by a failed ASSERT is
    // closed while its miniport and the clock still exist.
    ~WavePinTest() override {
        if (pin) pin->close();
    }

    // Builds a fresh miniport each time, destroying the previous one with its log. A pin still
    // open on the old one would be left without its miniport, so loops close the pin before they
    // come back here.
    NTSTATUS open(bool capture, const FakeConfig& config = {}, const pc::PcmFormat& format = kStereo16) {
        miniport.emplace(config);
        return pc::WavePin::open(*miniport, capture ? pc::kWaveCapturePin : pc::kWaveRenderPin, capture, format, &pin);
    }
    // Clearing the pointer keeps the destructor from closing the same pin again.
    void close() {
        pin->close();
        pin = nullptr;
    }
    std::vector<std::string>& events() { return miniport->log.events; }
    // Returns a copy, so a later service cannot change what a test has already taken for
    // comparison.
    std::vector<uint8_t> half(ULONG which) {
        const uint8_t* at = bufferOf(*miniport) + size_t(which) * halfBytesOf(*miniport);
        return {at, at + halfBytesOf(*miniport)};
    }
    NTSTATUS write(const std::vector<uint8_t>& bytes, ULONG& accepted, ULONG timeoutMs = 0) {
        return pin->write(bytes.data(), ULONG(bytes.size()), accepted, timeoutMs);
    }
    // Uses the default configuration's period, so the count is right only for a miniport opened
    // without a changed servicePeriod.
    void servicePeriods(int count) { clock.advance(count * FakeConfig{}.servicePeriod); }

    km::ManualClock clock;
    // Declared after the clock it refers to and before the miniport, so it is destroyed between
    // the two.
    km::ClockScope scope{clock};
    std::optional<FakeMiniport> miniport;
    pc::WavePin* pin = nullptr;
};

TEST_F(WavePinTest, TheStreamingPinsAreTheSinkPinsOfEachDirection) {
    FakeMiniport fake({});
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(fake.GetDescription(&filter), STATUS_SUCCESS);
    // Start values that neither lookup should leave in place, so a success that wrote no pin
    // number would show.
    ULONG render = 99, capture = 99;
    EXPECT_EQ(pc::findStreamingPin(*filter, false, render), STATUS_SUCCESS);
    EXPECT_EQ(pc::findStreamingPin(*filter, true, capture), STATUS_SUCCESS);
    EXPECT_EQ(render, pc::kWaveRenderPin);
    EXPECT_EQ(capture, pc::kWaveCapturePin);
    // A descriptor over just two pins, beginning with the fake's second, which leaves out the
    // render pin: the search has to fail instead of settling for another pin.
    const PCFILTER_DESCRIPTOR bridgesOnly = {0, nullptr, 2, filter->Pins + 1, 0, nullptr, 0, nullptr, 0, nullptr};
    EXPECT_EQ(pc::findStreamingPin(bridgesOnly, false, render), STATUS_NO_SUCH_DEVICE);
}

TEST_F(WavePinTest, OpensInExactlyTheWantedFormat) {
    ASSERT_EQ(open(false, {}, {96000, 2, 24}), STATUS_SUCCESS);
    EXPECT_EQ(miniport->openedPin, pc::kWaveRenderPin);
    EXPECT_FALSE(miniport->openedCapture);
    ASSERT_TRUE(miniport->openedFormat);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format = *miniport->openedFormat;
    // 64 bytes of KSDATAFORMAT followed by 40 of WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(format.DataFormat.FormatSize, 104u);
    EXPECT_EQ(format.DataFormat.SampleSize, 6u);
    EXPECT_EQ(format.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(format.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    const WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(wave.Format.nChannels, 2);
    EXPECT_EQ(wave.Format.nSamplesPerSec, 96000u);
    // Two channels of 3 bytes make a 6-byte frame, and 96000 frames of 6 bytes make 576000 bytes a
    // second.
    EXPECT_EQ(wave.Format.nAvgBytesPerSec, 576000u);
    EXPECT_EQ(wave.Format.nBlockAlign, 6);
    EXPECT_EQ(wave.Format.wBitsPerSample, 24);
    // The bytes that follow the 18-byte WAVEFORMATEX: 40 - 18 = 22.
    EXPECT_EQ(wave.Format.cbSize, 22);
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(wave.dwChannelMask, KSAUDIO_SPEAKER_STEREO);
    EXPECT_EQ(wave.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(pin->framesPerPeriod(), kHalfFrames);
    EXPECT_GE(pin->queueFrames(), 4 * kHalfFrames);
    // A fifth of a second at this rate is 19200 frames, so the queue has to grow with the sample
    // rate.
    EXPECT_GE(pin->queueFrames(), 96000u / 5) << "about 200 ms";
}

TEST_F(WavePinTest, LifecycleGoesUpToPauseAtOpenAndAllTheWayBackAtClose) {
    const km::pool::Books before = km::pool::books();
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    EXPECT_EQ(miniport->openedPin, pc::kWaveCapturePin);
    EXPECT_TRUE(miniport->openedCapture);
    EXPECT_EQ(events(), (std::vector<std::string>{"AddMember", "SetNotificationFreq", "ACQUIRE", "PAUSE"}));
    EXPECT_EQ(pin->state(), KSSTATE_PAUSE);

    // Emptying the log before each step leaves only that step's events to compare.
    events().clear();
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    EXPECT_EQ(events(), std::vector<std::string>{"RUN"}) << "a second start changes nothing";

    events().clear();
    close();
    // The order is what counts: the stream steps down one state at a time, leaves its service
    // group only after STOP, and the objects go after that.
    EXPECT_EQ(events(), (std::vector<std::string>{"PAUSE", "ACQUIRE", "STOP", "RemoveMember", "stream gone", "dma gone",
                                                  "group gone"}));
    EXPECT_EQ(miniport->log.liveObjects, 0);
    EXPECT_EQ(km::pool::books().liveAllocations, before.liveAllocations);
}

TEST_F(WavePinTest, AStreamNeverStartedClosesFromPause) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    events().clear();
    close();
    // The pin is already in PAUSE after opening, so the way down has no PAUSE event of its own.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"ACQUIRE", "STOP", "RemoveMember", "stream gone", "dma gone", "group gone"}));
}

struct Refusal {
    const char* name;
    FakeConfig config;
    pc::PcmFormat format;
    NTSTATUS expected;
    // Whether the refusal comes from NewStream or later; false means the open must end before the
    // miniport is asked for a stream.
    bool reachesNewStream;
};

// Changes one setting of a default configuration, so each row of the table fails for a single
// reason. It takes a plain function pointer, so the lambdas passed in cannot capture.
FakeConfig with(void (*change)(FakeConfig&)) {
    FakeConfig config;
    change(config);
    return config;
}

// STATUS_NOT_IMPLEMENTED from the miniport hands the format check to the port, which then has to
// refuse by itself. Of the two framing rows, 4 extra bytes are one whole frame too many, while 2
// extra bytes are half a 4-byte frame. The last two formats are turned down as invalid parameters
// before NewStream: 12 bits is one and a half bytes, and no channels would make an empty frame.
const Refusal kRefusals[] = {
    {"the miniport finds no match", with([](FakeConfig& c) { c.intersection = STATUS_NO_MATCH; }), kStereo16,
     STATUS_NO_MATCH, false},
    {"the miniport's result does not fit", with([](FakeConfig& c) { c.intersection = STATUS_BUFFER_TOO_SMALL; }),
     kStereo16, STATUS_NO_MATCH, false},
    {"the port's own intersection: bits outside the pin's range",
     with([](FakeConfig& c) { c.intersection = STATUS_NOT_IMPLEMENTED; }),
     {48000, 2, 8},
     STATUS_NO_MATCH,
     false},
    {"the port's own intersection: more channels than the pin has",
     with([](FakeConfig& c) { c.intersection = STATUS_NOT_IMPLEMENTED; }),
     {48000, 4, 16},
     STATUS_NO_MATCH,
     false},
    {"NewStream refuses the format", with([](FakeConfig& c) { c.newStream = STATUS_INVALID_DEVICE_REQUEST; }),
     kStereo16, STATUS_INVALID_DEVICE_REQUEST, true},
    {"NewStream finds the pin taken", with([](FakeConfig& c) { c.newStream = STATUS_UNSUCCESSFUL; }), kStereo16,
     STATUS_UNSUCCESSFUL, true},
    {"the stream has no buffer", with([](FakeConfig& c) { c.withoutBuffer = true; }), kStereo16,
     STATUS_INSUFFICIENT_RESOURCES, true},
    {"the framing is larger than half the buffer", with([](FakeConfig& c) { c.framingExtraBytes = 4; }), kStereo16,
     STATUS_UNSUCCESSFUL, true},
    {"the framing splits a frame", with([](FakeConfig& c) { c.framingExtraBytes = 2; }), kStereo16, STATUS_UNSUCCESSFUL,
     true},
    {"no whole bytes per sample", {}, {48000, 2, 12}, STATUS_INVALID_PARAMETER, false},
    {"no channels", {}, {48000, 0, 16}, STATUS_INVALID_PARAMETER, false},
};

TEST_F(WavePinTest, RefusalsGiveTheirStatusAndLeaveNothingBehind) {
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        const km::pool::Books before = km::pool::books();
        EXPECT_EQ(open(false, refusal.config, refusal.format), refusal.expected);
        EXPECT_EQ(pin, nullptr);
        // A fresh miniport holds ~0u here until NewStream records a pin, so any other value proves
        // that the call got that far.
        EXPECT_EQ(miniport->openedPin != ~0u, refusal.reachesNewStream);
        EXPECT_EQ(miniport->log.liveObjects, 0);
        EXPECT_EQ(km::pool::books().liveAllocations, before.liveAllocations);
    }
}

TEST_F(WavePinTest, TheMiniportMayLeaveTheIntersectionToThePort) {
    FakeConfig config;
    config.intersection = STATUS_NOT_IMPLEMENTED;
    // The counterpart of the two refusals above that rely on the port's own intersection: a format
    // inside the pin's range has to pass it.
    EXPECT_EQ(open(false, config, {192000, 2, 32}), STATUS_SUCCESS);
}

TEST_F(WavePinTest, EachAllocationFailureDuringOpenIsReportedAndUndone) {
    const km::pool::Books before = km::pool::books();
    // Fails the first allocation, then the second, and so on, until an open gets through without
    // reaching the failing one. If an open made five allocations, rounds 1 to 5 would fail and
    // round 6 would succeed and end the loop.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        km::pool::failAllocation(nth);
        const NTSTATUS status = open(false);
        const bool fired = km::pool::failureFired();
        // Switched off before any check, so that an ASSERT leaving the test cannot carry the
        // failure into the next one.
        km::pool::failAllocation(0);
        if (!fired) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(miniport->log.liveObjects, 0);
        EXPECT_EQ(km::pool::books().liveAllocations, before.liveAllocations);
        // Keeps the loop finite: the test accepts at most nine failing allocations in one open.
        ASSERT_LT(nth, 10u);
    }
}

// Positions the stream reports at successive notifications.
const ULONG kPositionsInHalves[] = {0, 1, 1, 0, 1, 0, 0};

// The positions repeat on purpose, so a pin that merely alternated between halves would fail.
// After the start has put block 0 into half 1, positions 0, 1, 1 put block 1 into half 0, block 2
// into half 1 and block 3 into half 1 again.
TEST_F(WavePinTest, PlaybackFillsTheHalfThePositionPointsInto) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    // One block for each of the seven positions and one for the start: 8 blocks, 512 frames.
    const ULONG periods = ULONG(std::size(kPositionsInHalves)) + 1;
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, periods * kHalfFrames), accepted), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    EXPECT_EQ(half(1), numberedFrames(0, kHalfFrames)) << "the half the stream converts first";
    ULONG block = 1;
    for (const ULONG k : kPositionsInHalves) {
        SCOPED_TRACE(k);
        // The position is a byte offset, here 0 or 256, the first byte of either half.
        setPosition(*miniport, k * halfBytesOf(*miniport));
        serviceOnce(*miniport);
        EXPECT_EQ(half(k), numberedFrames(block * kHalfFrames, kHalfFrames));
        ++block;
    }
}

TEST_F(WavePinTest, CaptureQueuesTheHalfThePositionHasLeft) {
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    for (const ULONG k : kPositionsInHalves) {
        SCOPED_TRACE(k);
        // Different fills tell the halves apart: at position 256 the pin must deliver the 0xAA
        // half, at position 0 the 0xBB half.
        std::memset(bufferOf(*miniport), 0xAA, halfBytesOf(*miniport));
        std::memset(bufferOf(*miniport) + halfBytesOf(*miniport), 0xBB, halfBytesOf(*miniport));
        setPosition(*miniport, k * halfBytesOf(*miniport));
        serviceOnce(*miniport);
        // Room for two halves, so that a service queuing more than one would show in the size.
        std::vector<uint8_t> got(halfBytesOf(*miniport) * 2);
        ULONG bytes = 0;
        ASSERT_EQ(pin->read(got.data(), ULONG(got.size()), bytes, 0), STATUS_SUCCESS);
        got.resize(bytes);
        EXPECT_EQ(got, half(1 - k));
    }
}

TEST_F(WavePinTest, PlaybackPlaysWhatWasWrittenFirstThenSilenceCountedAsGaps) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    // 150 frames: the start takes 64, the first service 64 and the second the last 22, filling up
    // its half with silence.
    const ULONG written = 2 * kHalfFrames + 22;
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, written), accepted), STATUS_SUCCESS);
    ASSERT_EQ(accepted, written * kFrameBytes);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    servicePeriods(5);

    std::vector<uint8_t> expected = numberedFrames(0, written);
    // Five periods convert 320 frames, so 170 frames of zeros follow the 150 written.
    expected.resize(size_t(5) * kHalfFrames * kFrameBytes, 0);
    EXPECT_EQ(miniport->log.converted, expected);
    const pc::WavePinCounters counters = pin->counters();
    EXPECT_EQ(counters.periods, 5u);
    EXPECT_EQ(counters.frames, written);
    // Half 1 and five more halves were filled by then; what they lacked was silence.
    EXPECT_EQ(counters.gapFrames, 6 * kHalfFrames - written);
    EXPECT_EQ(counters.queuedFrames, 0u);
}

TEST_F(WavePinTest, WritesAfterTheStartCarryOnWhereTheQueueWas) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, 3 * kHalfFrames), accepted), STATUS_SUCCESS);
    // Four periods convert 256 frames: the silent 64 and the 192 written after the start.
    servicePeriods(4);
    // Half 1 went out silent (nothing was queued at the start); the frames follow it whole.
    std::vector<uint8_t> expected(size_t(kHalfFrames) * kFrameBytes, 0);
    const std::vector<uint8_t> frames = numberedFrames(0, 3 * kHalfFrames);
    expected.insert(expected.end(), frames.begin(), frames.end());
    EXPECT_EQ(miniport->log.converted, expected);
}

TEST_F(WavePinTest, CaptureDeliversInOrderAndCountsWhatAFullQueueLoses) {
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    const ULONG queue = pin->queueFrames();
    ASSERT_EQ(queue % kHalfFrames, 0u) << "the fixture's numbers assume whole halves";
    // 9600 / 64 = 150 periods fill the queue, and three more find it full.
    const int periods = int(queue / kHalfFrames) + 3;
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    servicePeriods(periods);

    pc::WavePinCounters counters = pin->counters();
    // A full queue keeps what it has and loses the new frames: the first 9600 stay and the 192
    // after them are counted as gaps.
    EXPECT_EQ(counters.frames, queue);
    EXPECT_EQ(counters.gapFrames, 3 * kHalfFrames);
    EXPECT_EQ(counters.queuedFrames, queue);

    std::vector<uint8_t> got(size_t(queue) * kFrameBytes);
    ULONG bytes = 0;
    ASSERT_EQ(pin->read(got.data(), ULONG(got.size()), bytes, 0), STATUS_SUCCESS);
    ASSERT_EQ(bytes, got.size());
    for (ULONG sample = 0; sample < 2 * queue; ++sample) {
        uint16_t value;
        std::memcpy(&value, &got[size_t(sample) * 2], 2);
        // The fake numbers each sample, not each frame, so a stereo frame holds two successive
        // values.
        ASSERT_EQ(value, uint16_t(sample + 1)) << "sample " << sample;
    }
    // The next frames are the ones after the loss.
    servicePeriods(1);
    ASSERT_EQ(pin->read(got.data(), kFrameBytes, bytes, 0), STATUS_SUCCESS);
    uint16_t next;
    std::memcpy(&next, got.data(), 2);
    // Frame 9600 + 192 = 9792 begins with sample 19584, whose value is 19585.
    EXPECT_EQ(next, uint16_t(2 * (queue + 3 * kHalfFrames) + 1));
}

TEST_F(WavePinTest, DrainWaitsUntilTheLastFramesWentThroughTheBuffer) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    EXPECT_EQ(pin->drain(0), STATUS_SUCCESS) << "nothing written, nothing to wait for";
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, kHalfFrames + 10), accepted), STATUS_SUCCESS);
    // The wait lets 20 ms pass on the clock, yet no service may come of it: the period count below
    // starts from zero at the start.
    EXPECT_EQ(pin->drain(20), STATUS_TIMEOUT) << "a stream not started takes nothing";

    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // Of the 74 frames the start takes 64 and leaves 10 to the first service. An empty queue is
    // therefore not enough for a drain, since those 10 are still in the cyclic buffer.
    ASSERT_EQ(pin->drain(1000), STATUS_SUCCESS);
    // The last frames were taken by the first service, converted by the
    // second and handed on by the third.
    EXPECT_EQ(pin->counters().periods, 3u);
    std::vector<uint8_t> expected = numberedFrames(0, kHalfFrames + 10);
    expected.resize(size_t(3) * kHalfFrames * kFrameBytes, 0);
    EXPECT_EQ(miniport->log.converted, expected);
}

TEST_F(WavePinTest, AFullQueueTakesWhatFitsThenTimesOut) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    const ULONG queue = pin->queueFrames();
    ULONG accepted = 0;
    // A partial write is a success: of 9605 frames 9600 fit, and the caller learns from accepted
    // that five are left over.
    ASSERT_EQ(write(numberedFrames(0, queue + 5), accepted), STATUS_SUCCESS);
    EXPECT_EQ(accepted, queue * kFrameBytes);
    const km::Nanoseconds before = clock.now();
    EXPECT_EQ(write(numberedFrames(0, 1), accepted, 30), STATUS_TIMEOUT);
    // accepted still held the previous count, so this shows that a timed-out write sets it to 0.
    EXPECT_EQ(accepted, 0u);
    EXPECT_GE(clock.now() - before, 30 * km::kMillisecond) << "the wait let its time pass";
}

TEST_F(WavePinTest, AWriteWaitingForRoomGetsItFromTheNextService) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, pin->queueFrames()), accepted), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // The start moves 64 frames from the full queue into the buffer, so this write fits at once
    // and fills the queue again.
    ASSERT_EQ(write(numberedFrames(0, kHalfFrames), accepted), STATUS_SUCCESS) << "room the start made";
    // Asks for three halves but returns with one: without a wait mode given, the call ends as soon
    // as there is any room.
    ASSERT_EQ(write(numberedFrames(0, 3 * kHalfFrames), accepted, 1000), STATUS_SUCCESS);
    EXPECT_EQ(accepted, kHalfFrames * kFrameBytes) << "what one service took";
    EXPECT_EQ(pin->counters().periods, 1u);
}

// A whole-call wait: the waiter is woken once the queue holds what it asked
// for (capture) or has room for it (playback), at most half the queue, and
// at its deadline moves what it can. A service that never woke it would show
// as a wait that ran to its deadline, with every period of it served.
struct WholeWait {
    const char* name;
    bool capture;
    pc::WaitFor waitFor;
    ULONG askedHalves;
    ULONG timeoutMs;
    // Counted in halves of 256 bytes, like askedHalves; fewer than asked means the cap at half the
    // queue, the deadline or a wait for the first frame ended the call.
    ULONG movedHalves;
    ULONG periodsAtReturn;  // services since the start
};

// The queue at 48 kHz holds 200 ms: 150 halves of the fixture's 64 frames.
constexpr ULONG kQueueHalves = 150;

// Reads start from an empty queue, so n halves need n services. Writes start with the one half of
// room made by the start, so three halves need two services and 75 need 74. In the 5 ms rows five
// services run: a read gets 5 halves, a write 5 + 1 = 6.
const WholeWait kWholeWaits[] = {
    {"a read of the first frame comes back with one period", true, pc::WaitFor::FirstFrame, 3, 1000, 1, 1},
    {"a whole read waits for all it asked for", true, pc::WaitFor::Whole, 3, 1000, 3, 3},
    {"a whole read of the whole queue waits for half of it", true, pc::WaitFor::Whole, kQueueHalves, 1000,
     kQueueHalves / 2, kQueueHalves / 2},
    {"a whole read at its deadline takes what came", true, pc::WaitFor::Whole, 10, 5, 5, 5},
    // The start took one period from the full queue: that much room is there at once.
    {"a write of the first frame takes the room there is", false, pc::WaitFor::FirstFrame, 3, 1000, 1, 0},
    {"a whole write waits for room for all of it", false, pc::WaitFor::Whole, 3, 1000, 3, 2},
    {"a whole write of the whole queue waits for room for half of it", false, pc::WaitFor::Whole, kQueueHalves, 1000,
     kQueueHalves / 2, kQueueHalves / 2 - 1},
    {"a whole write at its deadline takes the room there is", false, pc::WaitFor::Whole, 10, 5, 6, 5},
};

TEST_F(WavePinTest, AWholeWaitEndsOnceTheQueueHoldsItOrAtItsDeadline) {
    for (const WholeWait& wait : kWholeWaits) {
        SCOPED_TRACE(wait.name);
        ASSERT_EQ(open(wait.capture), STATUS_SUCCESS);
        ASSERT_EQ(pin->queueFrames(), kQueueHalves * kHalfFrames);
        // Filling the queue first means that room can come only from the start and the services,
        // which makes the period counts exact.
        if (!wait.capture) {
            ULONG accepted = 0;
            ASSERT_EQ(write(numberedFrames(0, pin->queueFrames()), accepted), STATUS_SUCCESS);
        }
        ASSERT_EQ(pin->start(), STATUS_SUCCESS);
        std::vector<uint8_t> bytes = numberedFrames(0, wait.askedHalves * kHalfFrames);
        const km::Nanoseconds before = clock.now();
        ULONG moved = 0;
        const NTSTATUS status =
            wait.capture ? pin->read(bytes.data(), ULONG(bytes.size()), moved, wait.timeoutMs, wait.waitFor)
                         : pin->write(bytes.data(), ULONG(bytes.size()), moved, wait.timeoutMs, wait.waitFor);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(moved, wait.movedHalves * kHalfFrames * kFrameBytes);
        EXPECT_EQ(pin->counters().periods, wait.periodsAtReturn);
        // One period of slack: a whole read of three halves has to be back within four periods,
        // although its timeout is 1000 ms.
        EXPECT_LE(clock.now() - before, km::Nanoseconds(wait.periodsAtReturn + 1) * FakeConfig{}.servicePeriod)
            << "woken by the service that made it true, not by the deadline";
        // The next round's open replaces the miniport, so this pin must be gone by then.
        close();
    }
}

TEST_F(WavePinTest, AWholeWaitWithNothingToMoveTimesOut) {
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    std::vector<uint8_t> got(size_t(3) * kHalfFrames * kFrameBytes);
    // A nonzero start value, to show that the call itself resets the count when it times out.
    ULONG bytes = 7;
    // A whole wait that reaches its deadline is a success if it can move anything, as in the table
    // above, and a timeout only if it can move nothing.
    EXPECT_EQ(pin->read(got.data(), ULONG(got.size()), bytes, 10, pc::WaitFor::Whole), STATUS_TIMEOUT);
    EXPECT_EQ(bytes, 0u);
    close();
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    ULONG accepted = 0;
    ASSERT_EQ(write(numberedFrames(0, pin->queueFrames()), accepted), STATUS_SUCCESS);
    const std::vector<uint8_t> more = numberedFrames(0, 3 * kHalfFrames);
    // The stream was never started, so nothing leaves the full queue while the write waits.
    EXPECT_EQ(pin->write(more.data(), ULONG(more.size()), accepted, 10, pc::WaitFor::Whole), STATUS_TIMEOUT);
    EXPECT_EQ(accepted, 0u);
}

TEST_F(WavePinTest, AReadWithNothingCapturedTimesOut) {
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    std::vector<uint8_t> got(64);
    ULONG bytes = 7;
    EXPECT_EQ(pin->read(got.data(), ULONG(got.size()), bytes, 10), STATUS_TIMEOUT);
    EXPECT_EQ(bytes, 0u);
}

struct Misuse {
    const char* name;
    bool capture;
    // Gets a pin that is open but not started; the calls in the table pass a timeout of 0, so a
    // call that is not refused returns without waiting.
    NTSTATUS (*call)(pc::WavePin& pin);
    NTSTATUS expected;
};

// A stereo 16-bit frame is 4 bytes. The direction rows use a whole frame, so only the direction
// can be the reason for the refusal; the last two rows use the right direction and only 3 or 2
// bytes.
const Misuse kMisuses[] = {
    {"write to a capture stream", true,
     [](pc::WavePin& pin) {
         ULONG accepted;
         const UCHAR frame[4] = {};
         return pin.write(frame, 4, accepted, 0);
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"read from a playback stream", false,
     [](pc::WavePin& pin) {
         ULONG got;
         UCHAR frame[4];
         return pin.read(frame, 4, got, 0);
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"drain a capture stream", true, [](pc::WavePin& pin) { return pin.drain(0); }, STATUS_INVALID_DEVICE_REQUEST},
    {"write less than a frame", false,
     [](pc::WavePin& pin) {
         ULONG accepted;
         const UCHAR part[3] = {};
         return pin.write(part, 3, accepted, 0);
     },
     STATUS_INVALID_PARAMETER},
    {"read into less than a frame", true,
     [](pc::WavePin& pin) {
         ULONG got;
         UCHAR part[2];
         return pin.read(part, 2, got, 0);
     },
     STATUS_INVALID_PARAMETER},
};

TEST_F(WavePinTest, CallsTheDirectionDoesNotHaveAreRefused) {
    for (const Misuse& misuse : kMisuses) {
        SCOPED_TRACE(misuse.name);
        ASSERT_EQ(open(misuse.capture), STATUS_SUCCESS);
        EXPECT_EQ(misuse.call(*pin), misuse.expected);
        close();
    }
}

TEST_F(WavePinTest, AFailureEndsAWaitInProgressAndEveryLaterCall) {
    ASSERT_EQ(open(true), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // The device leaves 5 ms from now, seen from the bus's side at DISPATCH_LEVEL.
    km::ClockEvent departure;
    departure.routine = [](km::ClockEvent&, void* context) {
        static_cast<pc::WavePin*>(context)->fail(STATUS_DEVICE_NOT_CONNECTED);
    };
    departure.context = pin;
    // schedule takes a point in time and not a delay, hence the current time is added.
    clock.schedule(departure, clock.now() + 5 * km::kMillisecond);

    std::vector<uint8_t> got(size_t(100) * kHalfFrames * kFrameBytes);
    ULONG bytes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Reads that come before the failure succeed with what was captured, so the loop goes on until
    // a status other than success. The limit of 100 ends the test even if the failure never
    // arrives.
    for (int reads = 0; status == STATUS_SUCCESS && reads < 100; ++reads)
        status = pin->read(got.data(), ULONG(got.size()), bytes, 1000);
    // The event is a local variable, so it must not stay scheduled on the clock once the test
    // returns.
    clock.cancel(departure);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_LT(clock.now(), 1000 * km::kMillisecond) << "the wait ended with the failure, not at its timeout";
    // A second start on a running pin otherwise succeeds, so this shows that the stored failure
    // takes precedence over the state.
    EXPECT_EQ(pin->start(), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(WavePinTest, TheDataPathAllocatesNothing) {
    ASSERT_EQ(open(false), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // Lets the stream run for two periods first, so that only steady streaming is measured.
    servicePeriods(2);
    const km::pool::Books before = km::pool::books();
    ULONG accepted = 0;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(write(numberedFrames(0, kHalfFrames), accepted, 100), STATUS_SUCCESS);
        servicePeriods(1);
    }
    const km::pool::Books after = km::pool::books();
    // Counts allocations made as well as live ones, because a buffer allocated and freed within a
    // round would leave the live count unchanged.
    EXPECT_EQ(after.allocationsMade, before.allocationsMade);
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
}

}  // namespace
}  // namespace wavetest
