// Play into record on the loop-back device stays sample-exact while a wave
// stream of the other direction comes and goes in the middle: opened and
// closed without running, opened again, run and closed. One side of the
// loop is a wave stream through the system audio engine, the other the ASIO
// client (played here by the test on the adapter's shared pool, as the ASIO
// driver places its buffers and takes one half per capture half); the
// stream that comes and goes is the wave stream of the other direction, so
// any clear or disable that reaches past its own direction shows as lost or
// zeroed frames in the recording.
//
// One thread, the manual clock moved one microframe at a time: the ASIO
// client acts after each microframe in which a capture half reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/rates.h"
#include "device/status_words.h"
#include "device/variants.h"
#include "driver/adapter/mixing_engine.h"
#include "tests/wave_system/system_rig.h"

namespace wavetest {
namespace {

using audio::Direction;
using audio::Format;

constexpr uintptr_t kUserView = 0x00007A5000000000;
constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;

struct OtherDirectionCase {
    ULONG latencyCode;
    uint32_t rate;
    // The wave stream that comes and goes; the signal runs the other way.
    Direction comesAndGoes;
};

void PrintTo(const OtherDirectionCase& c, std::ostream* os) {
    *os << "code " << c.latencyCode << " at " << c.rate << " Hz, "
        << (c.comesAndGoes == Direction::Render ? "playback" : "capture") << " comes and goes";
}

// Stereo 32-bit frames as (left, right) pairs: what the ASIO client's two
// channel buffers hold and what a 32-bit wave stream carries, unchanged.
using Samples = std::vector<LONG>;

Samples samplesOf(const std::vector<uint8_t>& bytes) {
    Samples samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

class OtherDirection : public ::testing::TestWithParam<OtherDirectionCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(system.rig.start(), STATUS_SUCCESS);
        adapter = system.rig.adapter();
        ASSERT_NE(adapter, nullptr);
        engine = adapter->Engine();
        ASSERT_NE(engine, nullptr);
        const OtherDirectionCase& c = GetParam();
        ASSERT_EQ(adapter->ChangeSampleRate(c.rate, 0), 1u);
        ASSERT_EQ(adapter->SetLatencyCode(c.latencyCode, 0), 1u);
        frames = adapter->GetBufferFrames();
        ASSERT_EQ(frames, velmo::framesPerHalf(c.latencyCode, c.rate));
    }

    // The ASIO client: one region of `frames` samples per direction, channel
    // and half, one sample apart, all of it running both ways.
    ULONG regionOffset(ULONG capture, ULONG channel, ULONG half) const {
        return ((capture * 2 + channel) * 2 + half) * frames * 4;
    }
    LONG* region(ULONG capture, ULONG channel, ULONG half) {
        return reinterpret_cast<LONG*>(engine->SharedPool() + regionOffset(capture, channel, half));
    }
    void startAsio() {
        ASSERT_TRUE(engine->AttachClientView(reinterpret_cast<PVOID>(kUserView)));
        for (ULONG capture = 0; capture < 2; ++capture)
            for (ULONG channel = 0; channel < 2; ++channel)
                for (ULONG half = 0; half < 2; ++half)
                    adapter->SetChannelBuffer(
                        velmo::kAsioClient, capture, channel, half, 1,
                        reinterpret_cast<PVOID>(kUserView + regionOffset(capture, channel, half)));
        adapter->SetClientRunState(velmo::kAsioClient, 3, 3, 1);
    }
    void stopAsio() { adapter->SetClientRunState(velmo::kAsioClient, 3, 3, 0); }

    // After a microframe: when a capture half reached the ASIO client, take
    // its input and write the output half the next capture half will queue.
    // False when two halves arrived at once (the order would be lost).
    bool serveAsio(Samples& recorded, const Samples& toPlay, size_t& played) {
        const velmo::ChannelRecord& left = *adapter->GetChannelRecord(velmo::kCapture, velmo::kAsioClient, 0);
        const bool arrived[2] = {left.fillCount[0] > 0, left.fillCount[1] > 0};
        if (arrived[0] && arrived[1]) return false;
        for (ULONG half = 0; half < 2; ++half) {
            if (!arrived[half]) continue;
            for (ULONG i = 0; i < frames; ++i) {
                recorded.push_back(region(1, 0, half)[i]);
                recorded.push_back(region(1, 1, half)[i]);
            }
            for (ULONG i = 0; i < frames; ++i) {
                const bool more = played + 2 <= toPlay.size();
                region(0, 0, 1 - half)[i] = more ? toPlay[played] : 0;
                region(0, 1, 1 - half)[i] = more ? toPlay[played + 1] : 0;
                if (more) played += 2;
            }
            adapter->LockBuffers();
            adapter->BufferSwitched(velmo::kAsioClient, half);
            adapter->UnlockBuffers();
        }
        return true;
    }

    SystemRig system{"loopback"};
    IAdapterCommon* adapter = nullptr;
    MixingEngine* engine = nullptr;
    ULONG frames = 0;
};

TEST_P(OtherDirection, PlayIntoRecordStaysSampleExactWhileTheOtherDirectionComesAndGoes) {
    const OtherDirectionCase& c = GetParam();
    const Format format{c.rate, 2, 32};
    const uint32_t frameBytes = format.frameBytes();
    const uint32_t signalFrames = c.rate * 3 / 10;
    const std::vector<uint8_t> signalBytes = pseudoRandomFrames(format, signalFrames, c.rate + c.latencyCode);
    const Samples signal = samplesOf(signalBytes);
    const bool wavePlays = c.comesAndGoes == Direction::Capture;

    startAsio();
    // The wave stream of the loop: render when the ASIO client records,
    // capture when it plays.
    const uint64_t loop = system.open(wavePlays ? Direction::Render : Direction::Capture, format);
    ASSERT_NE(loop, 0u);
    size_t sent = 0;
    auto feed = [&] {
        if (sent >= signalBytes.size()) return;
        uint32_t accepted = 0;
        const NTSTATUS status = system.link.write(loop, std::span(signalBytes).subspan(sent), accepted, 0);
        if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) ADD_FAILURE() << "write: " << km::statusName(status);
        sent += accepted;
    };
    if (wavePlays) feed();
    ASSERT_EQ(system.link.start(loop), STATUS_SUCCESS);

    Samples recorded;
    std::vector<uint8_t> waveRecording;
    std::vector<uint8_t> block(size_t(c.rate / 50) * frameBytes);
    size_t played = 0;
    const Samples none;
    uint64_t other = 0;

    // The other direction's stream, in the middle of the signal: opened and
    // closed without running, opened again, run and closed.
    const uint64_t signalMicroframes = uint64_t(signalFrames) * 8000 / c.rate;
    struct Event {
        uint64_t at;
        const char* what;
    };
    const Event events[] = {{signalMicroframes * 2 / 10, "open"},
                            {signalMicroframes * 3 / 10, "close"},
                            {signalMicroframes * 4 / 10, "open"},
                            {signalMicroframes * 5 / 10, "run"},
                            {signalMicroframes * 7 / 10, "close"}};
    size_t nextEvent = 0;

    const uint64_t total = signalMicroframes + 8000 / 5 + 16 * uint64_t(frames) * 8000 / c.rate;
    for (uint64_t microframe = 0; microframe < total; ++microframe) {
        if (nextEvent < std::size(events) && microframe == events[nextEvent].at) {
            const std::string what = events[nextEvent].what;
            if (what == "open") other = system.open(c.comesAndGoes, format);
            if (what == "run") {
                EXPECT_EQ(system.link.start(other), STATUS_SUCCESS);
            }
            if (what == "close") {
                EXPECT_EQ(system.link.close(other), STATUS_SUCCESS);
            }
            ++nextEvent;
        }
        system.rig.clock().advance(kMicroframe);
        ASSERT_TRUE(serveAsio(recorded, wavePlays ? none : signal, played))
            << "two capture halves reached the ASIO client in one microframe";
        if (wavePlays) {
            feed();
        } else {
            uint32_t got = 0;
            const NTSTATUS status = system.link.read(loop, block, got, 0);
            if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT)
                ADD_FAILURE() << "read: " << km::statusName(status);
            waveRecording.insert(waveRecording.end(), block.begin(), block.begin() + got);
        }
    }
    ASSERT_EQ(nextEvent, std::size(events));
    EXPECT_EQ(system.link.close(loop), STATUS_SUCCESS);
    stopAsio();
    // From the first start to the last stop, with the other direction coming
    // and going, the device missed nothing and was sent nothing it could not take.
    const device::StatusWords& words = system.rig.device().statusWords();
    EXPECT_EQ(words.get(device::StatusWord::PlaybackUnderruns), 0u);
    EXPECT_EQ(words.get(device::StatusWord::CaptureOverruns), 0u);
    EXPECT_EQ(words.get(device::StatusWord::StreamFaults), 0u);

    const Samples recording = wavePlays ? recorded : samplesOf(waveRecording);
    if (wavePlays) {
        EXPECT_EQ(sent, signalBytes.size()) << "the signal went into the queue whole";
    } else {
        EXPECT_EQ(played, signal.size()) << "the ASIO client played the signal whole";
    }
    size_t first = 0;
    while (first + 1 < recording.size() && recording[first] == 0 && recording[first + 1] == 0) first += 2;
    ASSERT_GE(recording.size(), first + signal.size()) << "the recording ends before the signal does";
    for (size_t frame = 0; frame < signalFrames; ++frame) {
        const size_t at = first + 2 * frame;
        ASSERT_TRUE(recording[at] == signal[2 * frame] && recording[at + 1] == signal[2 * frame + 1])
            << "frame " << frame << " of " << signalFrames << " (" << first / 2 << " frames in): " << recording[at]
            << "/" << recording[at + 1] << " where " << signal[2 * frame] << "/" << signal[2 * frame + 1]
            << " was played";
    }
}

std::vector<OtherDirectionCase> everyCodeAndRate() {
    std::vector<OtherDirectionCase> cases;
    for (const velmo::LatencyCode& code : velmo::kLatencyCodes)
        for (uint32_t rate : {44100u, 48000u, 96000u, 192000u})
            for (Direction direction : {Direction::Render, Direction::Capture})
                cases.push_back({code.code, rate, direction});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCodeAndRate, OtherDirection, ::testing::ValuesIn(everyCodeAndRate()),
                         [](const auto& test) {
                             return "Code" + std::to_string(test.param.latencyCode) + "At" +
                                    std::to_string(test.param.rate) +
                                    (test.param.comesAndGoes == Direction::Render ? "PlaybackComesAndGoes"
                                                                                  : "CaptureComesAndGoes");
                         });

}  // namespace
}  // namespace wavetest
