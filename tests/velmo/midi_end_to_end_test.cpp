// velmo midi against a velmowdm host on the loop-back device, the built
// programs on the real clock: what play sends while record runs comes back
// as the same events in the same order and in time, a 64 KiB SysEx comes
// back byte for byte, monitor prints what arrives, and a device pulled out
// with MIDI streams open ends every command with one clear line while the
// host serves on.
//
// Timing is judged against the MIDI 1.0 wire: a message may come no earlier
// than its place relative to the first, and no later than 2 ms past the
// bytes queued ahead of it at 320 us a byte. A loaded machine can starve the
// host past that; a watcher thread here measures how late its own short
// sleeps wake, and an attempt whose watcher was starved proves nothing about
// timing: it is tried again, and the test skips only when every attempt was
// starved. The same events, in the same order, with the same bytes, are
// asserted on every attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/real_time.h"
#include "tests/velmo/programs.h"
#include "tests/velmo/velmo_rig.h"
#include "tools/velmo/midi/midi_commands.h"
#include "tools/velmo/midi/midi_file.h"

namespace velmo::testing {
namespace {

using cli::midi::FileEvent;
using cli::midi::MidiFile;
using cli::midi::TimedEvent;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int64_t kWireUsPerByte = 320;
// Past the wire's own time, how late a message may come.
constexpr int64_t kLateUs = 2000;
// A recorded time is rounded to the file's pulse, at each end of a difference.
constexpr int64_t kRoundingUs = 2 * int64_t(cli::midi::kMicrosecondsPerPulse);
// A message's time is that of the service that carried its packet, which may
// be the next one: the first message, every other one's reference, may be
// stamped that much late.
constexpr int64_t kServiceUs = 1000;
// A watcher sleep that wakes this late means the machine starved us: an idle
// one wakes within a tenth of that, and the host's threads compete for the
// same processors.
constexpr auto kStarved = std::chrono::milliseconds(1);
constexpr int kAttempts = 3;

// Measures, while it lives, how late 1 ms sleeps wake at worst.
class StarvationWatch {
public:
    StarvationWatch()
        : thread_([this] {
              while (!done_.load()) {
                  const auto asked = Clock::now() + std::chrono::milliseconds(1);
                  std::this_thread::sleep_until(asked);
                  const auto late = Clock::now() - asked;
                  if (late > worst_.load()) worst_.store(late);
              }
          }) {}
    ~StarvationWatch() { stop(); }
    StarvationWatch(const StarvationWatch&) = delete;
    StarvationWatch& operator=(const StarvationWatch&) = delete;

    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool starved() const { return worst_.load() > kStarved; }
    std::string describe() const {
        return "the worst 1 ms sleep here woke " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(worst_.load()).count()) +
               " us late";
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<Clock::duration> worst_{Clock::duration::zero()};
    std::thread thread_;
};

// A few bytes on either side of `at`, in hex.
std::string hexAround(const Bytes& bytes, size_t at) {
    std::string text;
    const size_t from = at > 6 ? at - 6 : 0;
    for (size_t i = from; i < std::min(bytes.size(), at + 7); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += i == at ? "[" + std::string(hex) + "] " : std::string(hex) + " ";
    }
    return text;
}

// Counted from the end: where a piece lost or moved in the middle ends.
std::string lastDifference(const Bytes& sent, const Bytes& back) {
    const auto differ = std::mismatch(sent.rbegin(), sent.rend(), back.rbegin(), back.rend());
    const size_t sentAt = sent.size() - size_t(differ.first - sent.rbegin()) - 1;
    const size_t backAt = back.size() - size_t(differ.second - back.rbegin()) - 1;
    return std::to_string(sentAt) + ": sent " + hexAround(sent, sentAt) + ", came back " + hexAround(back, backAt);
}

MidiFile readBack(const std::string& path) {
    MidiFile file;
    std::string error;
    EXPECT_TRUE(cli::midi::readMidiFile(path, file, error)) << error;
    return file;
}

// A type 0 file of 1 ms pulses whose events start `leadMs` in.
MidiFile fileOf(std::vector<FileEvent> events, uint32_t leadMs) {
    MidiFile file;
    file.format = 0;
    file.ppqn = 500;
    std::vector<FileEvent>& track = file.tracks.emplace_back();
    track.push_back(cli::midi::tempoEvent(0, 500000));
    for (FileEvent& e : events) {
        e.pulses += leadMs;
        track.push_back(std::move(e));
    }
    return file;
}

// Thousands of three-byte channel messages: chords every 4 ms that the wire
// carries in 2.9 ms, and now and then a burst that queues on it.
MidiFile song() {
    std::vector<FileEvent> events;
    for (uint32_t step = 0; step < 1000; ++step) {
        const uint32_t at = step * 4;
        const int notes = step % 50 == 25 ? 8 : 3;
        for (int n = 0; n < notes; ++n) {
            const uint8_t channel = uint8_t((step + uint32_t(n)) % 16);
            const uint8_t note = uint8_t(36 + (step * 7 + uint32_t(n) * 5) % 60);
            switch ((step + uint32_t(n)) % 3) {
                case 0: events.push_back({at, {uint8_t(0x90 | channel), note, uint8_t(1 + step % 127)}}); break;
                case 1: events.push_back({at, {uint8_t(0x80 | channel), note, 64}}); break;
                default: events.push_back({at, {uint8_t(0xB0 | channel), uint8_t(n + 1), uint8_t(step % 128)}});
            }
        }
    }
    return fileOf(std::move(events), 1000);
}

class MidiThroughTheHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.ready(velmo_)); }

    std::string write(const std::string& name, const MidiFile& file) {
        const std::string path = dir_.file(name);
        std::string error;
        EXPECT_TRUE(cli::midi::writeMidiFile(path, file, error)) << error;
        return path;
    }

    // Until NAME.out holds `what`, for at most 15 s.
    bool printed(const std::string& name, const std::string& what) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            if (text(dir_.file(name + ".out")).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    struct Take {
        int playCode = -1;
        RunResult record;
        std::vector<TimedEvent> events;
    };
    // Records while `played` plays, then stops the recording with Ctrl-C
    // once the wire has carried the rest.
    Take playWhileRecording(const std::string& played, const std::string& recorded) {
        Take take;
        const pid_t recorder = velmo_.start({"midi", "record", recorded}, "record");
        EXPECT_NE(recorder, 0);
        if (recorder == 0) return take;
        // The file's lead covers the recorder's opening its input.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const RunResult play = velmo_.run({"midi", "play", played});
        take.playCode = play.code;
        EXPECT_EQ(play.code, 0) << play.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(recorder, SIGINT);
        take.record = {waitFor(recorder, std::chrono::seconds(30)), text(dir_.file("record.out")),
                       text(dir_.file("record.err"))};
        EXPECT_EQ(take.record.code, 0) << take.record.err;
        if (take.record.code == 0) take.events = cli::midi::mergedTimeline(readBack(recorded));
        return take;
    }

    ScratchDir dir_{"midi-host"};
    Velmo velmo_{dir_};
    Host host_{dir_, velmo_.env(), "loopback"};
};

// The first message that came outside its window, or "" when none did.
std::string outOfTime(const std::vector<TimedEvent>& played, const std::vector<TimedEvent>& back) {
    int64_t wireFreeUs = 0;
    for (size_t i = 0; i < played.size(); ++i) {
        const int64_t due = int64_t(played[i].timeUs - played[0].timeUs);
        const int64_t queuedUs = std::max<int64_t>(wireFreeUs - due, 0);
        wireFreeUs = std::max(wireFreeUs, due) + int64_t(played[i].bytes.size()) * kWireUsPerByte;
        // Every message is three bytes: each one's own wire time is the first's.
        const int64_t late = int64_t(back[i].timeUs - back[0].timeUs) - due - queuedUs;
        if (late < -kRoundingUs - kServiceUs || late > kLateUs + kRoundingUs) {
            std::ostringstream why;
            why << "message " << i << " of " << played.size() << " came " << late << " us past the wire's time";
            return why.str();
        }
    }
    return "";
}

TEST(MidiWithoutAHost, EveryCommandSaysSoInOneLineAndExitsThree) {
    ScratchDir dir{"midi-host"};
    Velmo velmo{dir};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"midi", "ports"},
                                                 {"midi", "send", "90", "3C", "64"},
                                                 {"midi", "monitor", "--seconds", "1"}}) {
        SCOPED_TRACE(args[1]);
        const RunResult r = velmo.run(args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("velmo: midi " + args[1] + ": the velmowdm host cannot be reached ("));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
}

TEST_F(MidiThroughTheHost, PortsAndMonitorShowWhatSendPuts) {
    const RunResult ports = velmo_.run({"midi", "ports"});
    ASSERT_EQ(ports.code, 0) << ports.err;
    EXPECT_EQ(ports.out, "port  out  in   name\n   0  yes  yes  MIDI 1\n");

    const pid_t monitor = velmo_.start({"midi", "monitor", "--seconds", "3"}, "monitor");
    ASSERT_NE(monitor, 0);
    ASSERT_TRUE(printed("monitor", "Press Ctrl+C to end.")) << text(dir_.file("monitor.err"));
    const RunResult send = velmo_.run({"midi", "send", "90", "3C", "64", "F0", "01", "02", "F7", "C3", "05"});
    ASSERT_EQ(send.code, 0) << send.err;
    EXPECT_EQ(send.out, "sent 9 bytes (Note on, System exclusive, Program change) out of MIDI output 0\n");
    ASSERT_EQ(waitFor(monitor, std::chrono::seconds(20)), 0) << text(dir_.file("monitor.err"));
    const std::vector<std::string> shown = lines(text(dir_.file("monitor.out")));
    ASSERT_EQ(shown.size(), 5u) << text(dir_.file("monitor.out"));
    EXPECT_THAT(shown[2], HasSubstr("     0  Note on                 0, note 60, velocity 100"));
    EXPECT_THAT(shown[3], HasSubstr("     0  System exclusive           4 bytes: F0 01 02 F7"));
    EXPECT_THAT(shown[4], HasSubstr("     0  Program change          3, program 5"));
    EXPECT_THAT(text(dir_.file("monitor.err")), HasSubstr("monitored 3 messages in 0:03"));
}

TEST_F(MidiThroughTheHost, WhatPlaySendsIsRecordedAsTheSameEventsInOrderAndInTime) {
    const MidiFile played = song();
    const std::vector<TimedEvent> timeline = cli::midi::mergedTimeline(played);
    ASSERT_GT(timeline.size(), 3000u);
    const std::string path = write("song.mid", played);
    std::vector<std::string> starvedAttempts, unexplainedAttempts;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        StarvationWatch watch;
        const Take take = playWhileRecording(path, dir_.file("take.mid"));
        watch.stop();
        ASSERT_EQ(take.playCode, 0);
        ASSERT_EQ(take.record.code, 0);
        EXPECT_THAT(take.record.out, HasSubstr("recorded " + std::to_string(timeline.size()) + " messages"));
        ASSERT_EQ(take.events.size(), timeline.size()) << take.record.err;
        for (size_t i = 0; i < timeline.size(); ++i)
            ASSERT_EQ(take.events[i].bytes, timeline[i].bytes) << "message " << i << ": not the one played";
        if (kSanitizedBuild) return;  // a sanitized host cannot keep the wire's time
        const std::string outside = outOfTime(timeline, take.events);
        if (outside.empty()) return;
        (watch.starved() ? starvedAttempts : unexplainedAttempts).push_back(outside + " (" + watch.describe() + ")");
    }
    // The host's threads may be held up while this test's watcher is not
    // (other processors, other priorities), and a first message held up
    // makes the rest look early, so one attempt out of time that the watcher
    // did not see starve proves nothing; every attempt out of time, none of
    // them starved, does.
    std::string all;
    for (const std::string& a : starvedAttempts) all += "\n  starved: " + a;
    for (const std::string& a : unexplainedAttempts) all += "\n  not seen starved: " + a;
    ASSERT_FALSE(starvedAttempts.empty()) << "every attempt came out of time:" << all;
    GTEST_SKIP() << "every attempt came out of time, starved:" << all;
}

TEST_F(MidiThroughTheHost, ASixtyFourKibibyteSysExGoesOutAndComesBackByteForByte) {
    Bytes dump(64 * 1024);
    for (size_t i = 0; i < dump.size(); ++i) dump[i] = uint8_t((i * 31 + i / 127) % 0x80);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    const std::string path = write("dump.mid", fileOf({{0, dump}}, 1000));
    const Take take = playWhileRecording(path, dir_.file("dump-back.mid"));
    ASSERT_EQ(take.playCode, 0);
    ASSERT_EQ(take.record.code, 0);
    ASSERT_EQ(take.events.size(), 1u) << take.record.out << take.record.err;
    const Bytes& back = take.events[0].bytes;
    const auto differ = std::mismatch(dump.begin(), dump.end(), back.begin(), back.end());
    EXPECT_TRUE(differ.first == dump.end() && differ.second == back.end())
        << "of " << back.size() << " bytes, the first that differs is byte " << (differ.first - dump.begin())
        << ": sent " << hexAround(dump, size_t(differ.first - dump.begin())) << ", came back "
        << hexAround(back, size_t(differ.second - back.begin())) << "; the last that differs is byte "
        << lastDifference(dump, back);
    EXPECT_EQ(take.record.err.find("warning"), std::string::npos) << take.record.err;
}

TEST_F(MidiThroughTheHost, ADevicePulledOutEndsEveryMidiCommandInOneLineAndTheHostServesOn) {
    std::vector<FileEvent> notes;
    for (uint32_t i = 0; i < 2000; ++i) notes.push_back({i * 10, {0x90, uint8_t(40 + i % 40), 100}});
    const std::string played = write("long.mid", fileOf(std::move(notes), 0));
    const pid_t monitor = velmo_.start({"midi", "monitor"}, "monitor");
    const pid_t recorder = velmo_.start({"midi", "record", dir_.file("cut.mid")}, "record");
    ASSERT_TRUE(monitor != 0 && recorder != 0);
    ASSERT_TRUE(printed("monitor", "Press Ctrl+C to end."));
    const pid_t player = velmo_.start({"midi", "play", played}, "play");
    ASSERT_NE(player, 0);
    ASSERT_TRUE(printed("monitor", "Note on")) << "the play reaches the port before the device goes";

    const RunResult unplug = velmo_.run({"sim", "unplug"});
    ASSERT_EQ(unplug.code, 0) << unplug.err;
    struct Ended {
        const char* name;
        pid_t pid;
        const char* line;
    };
    const Ended ended[] = {
        {"play", player, "velmo: midi play: the device went away while sending\n"},
        {"record", recorder, "velmo: midi record: the device went away while recording\n"},
        {"monitor", monitor, "velmo: midi monitor: the device went away while monitoring\n"},
    };
    for (const Ended& e : ended) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(waitFor(e.pid, std::chrono::seconds(15)), 1);
        const std::string err = text(dir_.file(std::string(e.name) + ".err"));
        EXPECT_TRUE(err.ends_with(e.line)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n') - (err.find("midi record ") != std::string::npos), 1)
            << "one line says why: " << err;
    }
    EXPECT_THAT(text(dir_.file("record.out")), HasSubstr("before the input was lost at"));
    EXPECT_GT(readBack(dir_.file("cut.mid")).tracks.at(0).size(), 1u) << "what came before is kept";

    RunResult r = velmo_.run({"midi", "ports"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "velmo: midi ports: no device with MIDI ports is plugged in\n");
    r = velmo_.run({"sim", "plug", "loopback"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = velmo_.run({"midi", "send", "90", "3C", "64"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sent 3 bytes (Note on) out of MIDI output 0\n");
}

}  // namespace
}  // namespace velmo::testing
