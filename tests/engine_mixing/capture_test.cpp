// What the capturing clients receive: ProcessCaptureBuffer delivering the
// device's capture half to the wave stream and the ASIO driver, the capture
// enable word (64) and the two loop-backs (68 wave, 72 ASIO), and the ASIO
// half it delivers to.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine_mixing/engine_rig.h"

namespace enginetest {
namespace {

// Drives capture halves through the engine and compares what the wave stream and the ASIO driver
// receive with a sum worked out in the test. A test starts its clients, queues their output, fills
// the receiving halves with kDirt, delivers one capture half and then looks at both receivers. The
// playback stream's service callback reads waveSamples when it is called, so a test sets that
// member before it runs a playback half.
class Capture : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        n = frames();
        waveOut.onService = [this](ULONG, std::span<LONG> half) {
            std::copy(waveSamples.begin(), waveSamples.end(), half.begin());
        };
    }
    void dirty(LONG* begin, LONG* end) { std::fill(begin, end, kDirt); }
    void dirtyReceivers() {
        dirty(waveHalf(velmo::kCapture, 0), waveHalf(velmo::kCapture, 0) + kHalfSamples);
        dirty(asioBuffer(1, 0, 0), asioBuffer(1, 0, 0) + 2 * n);  // both input channels of half 0
    }
    // A single sample that differs from kDirt fails this, so a partial write to an idle client's
    // half is caught too.
    bool untouched(const LONG* begin, const LONG* end) {
        return std::all_of(begin, end, [](LONG s) { return s == kDirt; });
    }

    ULONG n = 0;
    Frames waveSamples;
    WaveStream waveOut{rig, velmo::kPlayback};
    WaveStream waveIn{rig, velmo::kCapture};
};

struct WordsCase {
    const char* name;
    ULONG captureEnable;  // word 64
    ULONG waveLoopback;   // word 68
    ULONG asioLoopback;   // word 72
};
// GoogleTest finds this overload by the row's type and prints the row's name instead of its raw
// bytes, so it has to stay in the namespace of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class CaptureWords : public Capture, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(CaptureWords, EveryCapturingClientGetsTheCaptureAndTheLoopbacksOfItsHalf) {
    const WordsCase& c = GetParam();
    setWord(velmo::kCaptureEnable, c.captureEnable);
    setWord(velmo::kWaveLoopback, c.waveLoopback);
    setWord(velmo::kAsioLoopback, c.asioLoopback);
    const Frames received = loud(n, 1);
    waveSamples = loud(n, 2);
    const Frames asioOutput = loud(n, 4);

    waveOut.run();
    waveIn.run();
    placeAllAsio();
    // Starting the ASIO driver zeroes the shared pool, so its output samples and the dirt in its
    // input halves can only be written after this call.
    runAsio(3, 3, 1);
    playbackHalf(0);  // the wave stream fills the half it plays next
    writeAsioOutput(0, asioOutput);
    dirtyReceivers();
    captureHalf(0, received);

    // The expected sum is built in one order: capture or silence, then wave, then ASIO. With
    // saturation the order matters: max + max - max gives 0 from left to right, but max if the
    // last two are added first. In the row LoopbacksAloneWhileCaptureIsDisabled the sum is 0 +
    // wave + ASIO.
    Frames expected = c.captureEnable ? received : Frames(size_t(n) * 2, 0);
    if (c.waveLoopback) expected = sum(expected, waveSamples);
    if (c.asioLoopback) expected = sum(expected, asioOutput);
    EXPECT_EQ(mismatch(waveHalf(velmo::kCapture, 0), expected, n), "") << "wave capture";
    EXPECT_EQ(asioInputMismatch(0, expected), "") << "ASIO input";

    playbackHalf(1);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 1), sum(waveSamples, asioOutput), n), "")
        << "playback goes on whatever the capture words say";
}

// The row's name becomes the last part of the test's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Process, CaptureWords,
                         ::testing::Values(WordsCase{"CaptureReachesEveryClient", 1, 0, 0},
                                           WordsCase{"CaptureDisabledDeliversSilence", 0, 0, 0},
                                           WordsCase{"WaveLoopbackAddsTheWavePlayback", 1, 1, 0},
                                           WordsCase{"AsioLoopbackAddsTheAsioOutputOfTheSameHalf", 1, 0, 1},
                                           WordsCase{"BothLoopbacksAddUpSaturating", 1, 1, 1},
                                           WordsCase{"LoopbacksAloneWhileCaptureIsDisabled", 0, 1, 1}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct ReceiversCase {
    const char* name;
    bool waveIn;
    bool asioIn;
    bool waveOut;
    bool asioOut;
};
void PrintTo(const ReceiversCase& c, std::ostream* os) { *os << c.name; }

class CaptureReceivers : public Capture, public ::testing::WithParamInterface<ReceiversCase> {};

TEST_P(CaptureReceivers, OnlyActiveClientsReceiveAndOnlyPlayingClientsLoopBack) {
    const ReceiversCase& c = GetParam();
    // Both loop-backs are on in every row, so a source can be absent from the sum only because its
    // client is idle.
    setWord(velmo::kWaveLoopback, 1);
    setWord(velmo::kAsioLoopback, 1);
    const Frames received = pattern(n, 1);
    waveSamples = pattern(n, 2);
    const Frames asioOutput = pattern(n, 3);

    // An idle wave stream's half and an idle ASIO output still hold samples.
    std::copy(waveSamples.begin(), waveSamples.end(), waveHalf(velmo::kPlayback, 0));
    if (c.waveOut) {
        waveOut.run();
        playbackHalf(0);
    }
    if (c.waveIn) waveIn.run();
    placeAllAsio();
    // Mask 3 names both channels and 0 names none. The row IdleAsioOutputIsNotLoopedBack gives
    // runAsio(0, 3, 1), and NobodyCaptures gives runAsio(3, 0, 1).
    if (c.asioIn || c.asioOut) runAsio(c.asioOut ? 3 : 0, c.asioIn ? 3 : 0, 1);
    // Written even when the outputs are idle, so that a loop-back which ignored the run state
    // would add these samples and fail the comparison.
    writeAsioOutput(0, asioOutput);
    dirtyReceivers();
    captureHalf(0, received);

    // In the row AnIdleWaveStreamIsNotLoopedBack this comes to received + asioOutput, although the
    // wave half holds samples as well.
    Frames expected = received;
    if (c.waveOut) expected = sum(expected, waveSamples);
    if (c.asioOut) expected = sum(expected, asioOutput);
    const LONG* wave = waveHalf(velmo::kCapture, 0);
    if (c.waveIn)
        EXPECT_EQ(mismatch(wave, expected, n), "") << "wave capture";
    else
        EXPECT_TRUE(untouched(wave, wave + kHalfSamples)) << "an idle wave capture half is not written";
    if (c.asioIn)
        EXPECT_EQ(asioInputMismatch(0, expected), "") << "ASIO input";
    else
        EXPECT_TRUE(untouched(asioBuffer(1, 0, 0), asioBuffer(1, 0, 0) + 2 * n)) << "idle ASIO input";
}

INSTANTIATE_TEST_SUITE_P(Process, CaptureReceivers,
                         ::testing::Values(ReceiversCase{"EveryoneActive", true, true, true, true},
                                           ReceiversCase{"OnlyTheWaveStreamCaptures", true, false, true, true},
                                           ReceiversCase{"OnlyTheAsioDriverCaptures", false, true, true, true},
                                           ReceiversCase{"AnIdleWaveStreamIsNotLoopedBack", true, true, false, true},
                                           ReceiversCase{"IdleAsioOutputIsNotLoopedBack", true, true, true, false},
                                           ReceiversCase{"NobodyCaptures", false, false, true, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Capture, AsioInputAlternatesHalvesFromHalf0AfterEveryRunStateChange) {
    placeAllAsio();
    runAsio(0, 3, 1);
    const Frames received[] = {pattern(n, 1), pattern(n, 2), pattern(n, 3), pattern(n, 4)};
    captureHalf(0, received[0]);
    EXPECT_EQ(asioInputMismatch(0, received[0]), "");
    captureHalf(1, received[1]);
    EXPECT_EQ(asioInputMismatch(1, received[1]), "");
    captureHalf(0, received[2]);
    EXPECT_EQ(asioInputMismatch(0, received[2]), "");
    EXPECT_EQ(asioInputMismatch(1, received[1]), "") << "the other half stays for the driver to read";

    // The capture mask is 0 here, yet the inputs started by the first call keep receiving. Device
    // half 1 then lands in driver half 0, which shows that the driver's half is counted from the
    // start and not copied from the device's.
    runAsio(3, 0, 1);  // the outputs start too: the driver counts from half 0 again
    captureHalf(1, received[3]);
    EXPECT_EQ(asioInputMismatch(0, received[3]), "");
    EXPECT_EQ(asioInputMismatch(1, Frames(size_t(n) * 2, 0)), "") << "a start zeroes the shared pool";
}

TEST_F(Capture, TheWaveStreamTakesEachHalfAtTheCaptureHalfAfterIt) {
    std::vector<Frames> taken;
    // The callback copies the half because the engine writes to the same buffer again at later
    // capture halves.
    waveIn.onService = [&](ULONG, std::span<LONG> half) { taken.emplace_back(half.begin(), half.end()); };
    waveIn.run();
    const Frames received[] = {pattern(n, 1), pattern(n, 2), pattern(n, 3)};
    for (ULONG i = 0; i < 3; ++i) captureHalf(i % 2, received[i]);
    ASSERT_EQ(taken.size(), 3u) << "one service per capture half";
    // Service i sees the samples of capture half i - 1: taken[1] is received[0] and taken[2] is
    // received[1]. taken[0] was handed over before any delivery had reached the stream, so it is
    // not compared.
    EXPECT_EQ(mismatch(taken[1].data(), received[0], n), "");
    EXPECT_EQ(mismatch(taken[2].data(), received[1], n), "");
    EXPECT_EQ(waveOut.services(), 0u);
}

TEST_F(Capture, AnAsioDriverThatPlacedNoBuffersIsPassedOver) {
    // The channels are started without placeAllAsio(), so they are active but have no view. The
    // wave stream must still get its capture, and the playback half must come out silent.
    runAsio(3, 3, 1);
    waveIn.run();
    const Frames received = pattern(n, 1);
    captureHalf(0, received);
    EXPECT_EQ(mismatch(waveHalf(velmo::kCapture, 0), received, n), "");
    playbackHalf(1);
    EXPECT_EQ(mismatch(deviceHalf(velmo::kPlayback, 1), Frames(size_t(n) * 2, 0), n), "") << "nothing was queued";
}

}  // namespace
}  // namespace enginetest
