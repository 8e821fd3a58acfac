// What the device plays: FillPlaybackBuffer mixing the wave stream's half and
// the ASIO output carried over in the queue, with and without passthrough,
// and the queue's timing as the device hears it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine_mixing/engine_rig.h"

namespace enginetest {
namespace {

// Drives one adapter half by half and compares what lands in the device's playback half with what
// the wave stream and the ASIO driver supplied. The tests follow one order: place and start the
// clients, let a capture half queue the ASIO output, then run a playback half and compare. The
// order matters because a playback half takes what is already queued, and a run-state change
// empties the queue.
class Playback : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Cached once, so a test that changes the sample rate or latency has to read frames()
        // again before it uses n.
        n = frames();
        // The same samples go into whichever half is serviced. While waveSamples is empty the copy
        // writes nothing, which leaves the half as the engine left it.
        wave.onService = [this](ULONG, std::span<LONG> half) {
            std::copy(waveSamples.begin(), waveSamples.end(), half.begin());
        };
    }
    // Fills the half to its full capacity, not just the n frames in use, so both a missing write
    // and a write too far show up.
    void dirty(LONG* half) { std::fill(half, half + kHalfSamples, kDirt); }
    // The ASIO driver running its outputs, with `samples` in output half 0,
    // queued by one capture half.
    void queueAsio(const Frames& samples) {
        // The output has to be in place before the capture half runs, because that is when it is
        // queued. Pattern 40 is only the captured input and must never be what the device plays.
        writeAsioOutput(0, samples);
        captureHalf(0, pattern(n, 40));
    }

    ULONG n = 0;
    Frames waveSamples;
    // Built from the rig in the base class, so it is constructed after the rig and destroyed
    // before it.
    WaveStream wave{rig, velmo::kPlayback};
};

enum class Heard { Silence, Wave, Asio, Sum };

struct RoutingCase {
    const char* name;
    bool wave;
    bool asio;
    bool passthrough;
    Heard heard;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class PlaybackRouting : public Playback, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(PlaybackRouting, TheDeviceHalfHoldsWhatTheActiveClientsGave) {
    const RoutingCase& c = GetParam();
    waveSamples = loud(n, 0);
    const Frames asioSamples = loud(n, 5);
    if (c.passthrough) adapter().SetPassthrough(1);
    if (c.wave) wave.run();
    if (c.asio) {
        placeAllAsio();
        // Started before anything is queued, since a run-state change drops queued output.
        runAsio(3, 0, 1);
    }
    playbackHalf(0);  // the stream fills its half 1 afterwards
    // Queued only after playback half 0, which would otherwise have taken the block and left half
    // 1 without ASIO samples.
    if (c.asio) queueAsio(asioSamples);
    // Stale samples make the silent cases meaningful: the engine has to write zeros, not merely
    // leave the half alone.
    dirty(deviceHalf(velmo::kPlayback, 1));
    playbackHalf(1);

    // Silence is the default expectation. A frame is two LONGs, so n frames take 2 * n samples.
    Frames expected(size_t(n) * 2, 0);
    if (c.heard == Heard::Wave) expected = waveSamples;
    if (c.heard == Heard::Asio) expected = asioSamples;
    if (c.heard == Heard::Sum) expected = sum(waveSamples, asioSamples);
    const LONG* half = deviceHalf(velmo::kPlayback, 1);
    EXPECT_EQ(mismatch(half, expected, n), "");
    EXPECT_TRUE(std::all_of(half + 2 * n, half + kHalfSamples, [](LONG s) { return s == kDirt; }))
        << "frames past the half-buffer are not the engine's";
    // Two playback halves have run, hence 2. The count holds in the passthrough cases as well.
    EXPECT_EQ(wave.services(), c.wave ? 2u : 0u) << "the wave stream refills once per playback half";
}

// All eight combinations of the three flags. With passthrough on, only the wave flag decides what
// is heard: ASIO alone gives silence even though a capture half has run.
INSTANTIATE_TEST_SUITE_P(
    Fill, PlaybackRouting,
    ::testing::Values(RoutingCase{"NothingActivePlaysSilence", false, false, false, Heard::Silence},
                      RoutingCase{"WaveAlone", true, false, false, Heard::Wave},
                      RoutingCase{"AsioAloneIsCopiedNotMixedOntoStaleSamples", false, true, false, Heard::Asio},
                      RoutingCase{"WaveAndAsioGiveTheirSaturatedSum", true, true, false, Heard::Sum},
                      RoutingCase{"PassthroughPlaysTheWaveBitForBit", true, false, true, Heard::Wave},
                      RoutingCase{"PassthroughLeavesTheAsioOutputOut", true, true, true, Heard::Wave},
                      RoutingCase{"PassthroughWithoutWavePlaysSilence", false, true, true, Heard::Silence},
                      RoutingCase{"PassthroughWithNothingActivePlaysSilence", false, false, true, Heard::Silence}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Playback, AWaveHalfIsPlayedOnceAndThenSilenceUntilTheStreamRefillsIt) {
    wave.run();  // the stream writes nothing
    // Written straight into the stream's half 0, because waveSamples is empty here and servicing
    // the stream supplies nothing.
    const Frames first = pattern(n, 1);
    std::copy(first.begin(), first.end(), waveHalf(velmo::kPlayback, 0));

    playbackHalf(0);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 0), first, n), "");
    EXPECT_EQ(mismatch(waveHalf(velmo::kPlayback, 0), Frames(size_t(n) * 2, 0), n), "") << "played, then cleared";
    playbackHalf(1);
    // Half 0 comes round again without a refill. Had the engine not cleared it after the first
    // pass, the device would repeat the old samples.
    playbackHalf(0);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 0), Frames(size_t(n) * 2, 0), n), "") << "not a repeat";
}

TEST_F(Playback, EachCaptureHalfQueuesTheAsioOutputOfItsHalfForTheNextPlaybackHalf) {
    placeAllAsio();
    runAsio(3, 0, 1);
    // Also sets the alternation: the loop then captures halves 0, 1, 0, 1 and plays halves 1, 0,
    // 1, 0.
    playbackHalf(0);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 0), Frames(size_t(n) * 2, 0), n), "")
        << "nothing is queued before the first capture half";

    for (ULONG round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ULONG asioHalf = round % 2;  // flips with every capture half
        // Each round has its own pattern, 10 to 13, so a block left over from another round cannot
        // pass for the right one.
        const Frames output = pattern(n, LONG(10 + round));
        writeAsioOutput(asioHalf, output);
        captureHalf(round % 2, pattern(n, 90));
        playbackHalf((round + 1) % 2);
        EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, (round + 1) % 2), output, n), "");
    }
}

TEST_F(Playback, TheQueueCarriesTwoHalvesOldestFirstAndDropsWhatDoesNotFit) {
    placeAllAsio();
    runAsio(3, 0, 1);
    const Frames outputs[] = {pattern(n, 1), pattern(n, 2), pattern(n, 3)};
    // Three capture halves run with no playback between them. The third overwrites ASIO half 0,
    // yet outputs[0] is still heard first, so the queue must hold a copy and not a pointer into
    // the ASIO buffer.
    for (ULONG i = 0; i < 3; ++i) {
        writeAsioOutput(i % 2, outputs[i]);
        captureHalf(i % 2, pattern(n, 90));
    }
    // The third output found both blocks taken and was dropped, so the third playback half is
    // silent. The newest output is the one lost, not the oldest.
    const Frames heard[] = {outputs[0], outputs[1], Frames(size_t(n) * 2, 0)};
    for (ULONG i = 0; i < 3; ++i) {
        playbackHalf(i % 2);
        EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, i % 2), heard[i], n), "") << "playback half " << i;
    }
}

TEST_F(Playback, ARunStateChangeDropsTheQueuedOutput) {
    placeAllAsio();
    runAsio(3, 0, 1);
    queueAsio(pattern(n, 4));
    runAsio(0, 3, 1);  // the driver starts its inputs too
    playbackHalf(1);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 1), Frames(size_t(n) * 2, 0), n), "");
}

// The queued output may be dropped when captured or when the passthrough half plays; either
// satisfies the test. What counts is that no old block surfaces once mixing resumes.
TEST_F(Playback, OutputQueuedDuringPassthroughIsNotHeardAfterIt) {
    placeAllAsio();
    runAsio(3, 0, 1);
    adapter().SetPassthrough(1);
    queueAsio(pattern(n, 5));
    playbackHalf(1);
    adapter().SetPassthrough(0);
    playbackHalf(0);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 0), Frames(size_t(n) * 2, 0), n), "");
}

TEST_F(Playback, AnAsioOutputHalfNotYetPlacedQueuesNothing) {
    placeAllAsio();
    // Has to follow placeAllAsio, which places every half. Only half 0 of this channel loses its
    // buffer; half 1 stays usable.
    record(velmo::kPlayback, velmo::kAsioClient, 1).half[0] = {nullptr, 1};  // as if never placed
    runAsio(3, 0, 1);

    queueAsio(pattern(n, 6));  // half 0: the right channel has no buffer
    playbackHalf(1);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 1), Frames(size_t(n) * 2, 0), n), "");

    const Frames output = pattern(n, 7);
    writeAsioOutput(1, output);
    captureHalf(1, pattern(n, 90));
    // Output 7 is heard at once, so the incomplete half left no block ahead of it in the queue.
    playbackHalf(0);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 0), output, n), "") << "half 1 is placed whole";
}

TEST_F(Playback, TheLargestHalfIsMixedWholeAndNothingPastIt) {
    ASSERT_EQ(adapter().ChangeSampleRate(192000, 0), 1u);
    ASSERT_EQ(adapter().SetLatencyCode(20, 0), 1u);
    // The new rate and latency change the half-buffer size, so the value from SetUp is stale.
    n = frames();
    ASSERT_EQ(n, 8192u);
    placeAllAsio();  // the four regions end 128 bytes before the pool does
    runAsio(3, 3, 1);
    waveSamples = loud(n, 0);
    wave.run();
    // Gets the stream to fill its half 1, which the measured playback half below will mix.
    playbackHalf(0);
    // With n at 8192, the regions end at byte 4 * 8 * 8192 = 262144. The 128 bytes from there to
    // the end of the pool are marked to catch an overrun.
    std::fill(shared(4 * 8 * n), shared(kPoolBytes), kDirt);
    const Frames received = loud(n, 3);
    const Frames output = loud(n, 6);
    writeAsioOutput(0, output);
    captureHalf(0, received);
    dirty(deviceHalf(velmo::kPlayback, 1));
    playbackHalf(1);

    const LONG* half = deviceHalf(velmo::kPlayback, 1);
    EXPECT_EQ(mismatch(half, sum(waveSamples, output), n), "");
    EXPECT_TRUE(std::all_of(half + 2 * n, half + kHalfSamples, [](LONG s) { return s == kDirt; }));
    // The inputs run too, so the same capture half has to deliver what was received as well as
    // queue the output.
    EXPECT_EQ(asioInputMismatch(0, received), "");
    EXPECT_TRUE(std::all_of(shared(4 * 8 * n), shared(kPoolBytes), [](LONG s) { return s == kDirt; }))
        << "past the ASIO driver's last region";
}

}  // namespace
}  // namespace enginetest
