// velmo midi against the fake endpoint: what each command sends and with
// which presentation times, what record writes and monitor prints, and the
// one-line refusals with their exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/velmo_midi/fake_midi_endpoint.h"
#include "tools/velmo/app.h"
#include "tools/velmo/command_line.h"
#include "tools/velmo/midi/midi_commands.h"
#include "tools/velmo/midi/midi_file.h"
#include "tools/velmo/midi/midi_messages.h"

namespace velmo::testing {
namespace {

using cli::midi::FileEvent;
using cli::midi::MidiFile;
using cli::midi::ReceivedBytes;
using Bytes = std::vector<uint8_t>;

// Splits at '\n' without an empty entry for the last line break: "a\nb\n" gives "a" and "b", and
// an empty text gives no lines. An empty line in the middle is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Without a further line break `end` is npos and the length is huge; substr cuts it to
        // what is left, and the loop then ends.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Compares the whole recorded call, so "openCapture 0" is not found where "openCapture 0 1" was
// made.
bool called(const FakeMidiEndpoint& e, const std::string& call) {
    return std::find(e.calls.begin(), e.calls.end(), call) != e.calls.end();
}

// A whole message of dataBytes + 2 bytes. The data runs 0, 5, 10 and so on, modulo 128, so no data
// byte can be taken for a status byte. It repeats only after 128 bytes, which lets a lost or
// swapped piece show.
Bytes sysex(size_t dataBytes) {
    Bytes b = {0xF0};
    for (size_t i = 0; i < dataBytes; ++i) b.push_back(static_cast<uint8_t>((i * 5) % 0x80));
    b.push_back(0xF7);
    return b;
}

// One command line with its outcome. Either `verb` is set and the line must parse, or it is empty
// and the error must contain `errorContains`.
struct MidiParseCase {
    std::vector<std::string_view> args;
    std::optional<cli::Verb> verb;  // empty: an error
    std::vector<std::string> arguments{};
    const char* errorContains = "";
};

TEST(MidiCommandLine, ParsesTheMidiCommandsAndNamesWhatIsWrong) {
    using cli::Verb;
    const MidiParseCase cases[] = {
        {{"midi", "ports"}, Verb::MidiPorts},
        {{"midi", "send", "90", "3C", "64"}, Verb::MidiSend, {"90", "3C", "64"}},
        {{"midi", "send", "--port", "1", "90 3C 64"}, Verb::MidiSend, {"90 3C 64"}},
        {{"midi", "play", "a.mid", "--port=1"}, Verb::MidiPlay},
        {{"midi", "record", "a.mid"}, Verb::MidiRecord},
        {{"midi", "record", "a.mid", "--seconds", "5"}, Verb::MidiRecord},
        {{"midi", "monitor"}, Verb::MidiMonitor},
        {{"midi"}, std::nullopt, {}, "'midi' needs a sub-command"},
        {{"midi", "dump"}, std::nullopt, {}, "unknown sub-command 'midi dump'"},
        {{"midi", "send"}, std::nullopt, {}, "'midi send' needs HEX..."},
        {{"midi", "ports", "0"}, std::nullopt, {}, "takes no arguments"},
        {{"midi", "play", "a.mid", "b.mid"}, std::nullopt, {}, "takes one FILE"},
        {{"midi", "send", "--seconds", "1", "90"}, std::nullopt, {}, "'midi send' has no --seconds option"},
        {{"midi", "ports", "--port", "0"}, std::nullopt, {}, "'midi ports' has no --port option"},
        {{"record", "a.wav"}, std::nullopt, {}, "'record' needs --seconds N"},  // audio record unchanged
        {{"play", "a.wav", "--port", "0"}, std::nullopt, {}, "'play' has no --port option"},
    };
    for (const MidiParseCase& c : cases) {
        std::string joined;
        for (std::string_view a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const cli::Parsed parsed = cli::parseCommandLine(c.args);
        // Stops the test on a mismatch, because the lines below read parsed.command when a verb
        // was expected.
        ASSERT_EQ(parsed.command.has_value(), c.verb.has_value()) << parsed.error;
        if (!c.verb) {
            EXPECT_TRUE(has(parsed.error, c.errorContains)) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.command->verb, *c.verb);
        // Rows that leave the arguments out check the verb alone; an empty list here does not mean
        // that none were parsed.
        if (!c.arguments.empty()) {
            EXPECT_EQ(parsed.command->arguments, c.arguments);
        }
    }
    std::ostringstream usage;
    cli::printUsage(usage);
    for (const char* line : {"  midi ports", "  midi send HEX... [--port N]", "  midi play FILE [--port N]",
                             "  midi record FILE [--seconds N] [--port N]", "  midi monitor [--seconds N] [--port N]"})
        EXPECT_TRUE(has(usage.str(), line)) << line;
}

TEST(MidiPorts, ListsEachPortWithItsDirections) {
    MidiRig rig;
    // The two flags are output, then input: the second port takes input only and is printed as
    // "no" under out and "yes" under in.
    rig.endpoint.portList = {{0, "velmo MIDI 1", true, true}, {1, "velmo MIDI 2", false, true}};
    const RunResult r = rig.run({"midi", "ports"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "port  out  in   name\n   0  yes  yes  velmo MIDI 1\n   1  no   yes  velmo MIDI 2\n");
}

struct SendCase {
    std::vector<std::string_view> args;
    std::vector<Bytes> sent;  // each send, in order
    const char* out;
};

TEST(MidiSend, SendsWholeMessagesAtOnceOutOfThePortGiven) {
    // In the second row 3E 00 has no status byte of its own and takes over the 90 before it, so it
    // goes out as 90 3E 00. The printed 7 counts the bytes as typed, while 8 are sent. The last
    // row shows that a lone real-time byte is a whole message.
    const SendCase cases[] = {
        {{"midi", "send", "90", "3C", "64"}, {{0x90, 0x3C, 0x64}}, "sent 3 bytes (Note on) out of MIDI output 0\n"},
        {{"midi", "send", "90 3C 64 3E 00", "C5 07"},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x00}, {0xC5, 0x07}},
         "sent 7 bytes (Note on, Note on, Program change) out of MIDI output 0\n"},
        {{"midi", "send", "--port", "1", "F8"}, {{0xF8}}, "sent 1 byte (Clock) out of MIDI output 1\n"},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.out);
        MidiRig rig;
        const uint64_t at = rig.clock.nowUs;
        const RunResult r = rig.env.take(cli::run(c.args, rig.env));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        ASSERT_EQ(rig.endpoint.sent.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(rig.endpoint.sent[i].bytes, c.sent[i]);
            // The presentation time is the clock's value from before the command: sent for now,
            // with no lead as play has.
            EXPECT_EQ(rig.endpoint.sent[i].timeUs, at);
        }
        EXPECT_EQ(rig.endpoint.calls.back(), "closeOutput");
    }
}

TEST(MidiSend, SplitsALongSysExIntoPiecesTheEndpointTakesInOrder) {
    MidiRig rig;
    const Bytes dump = sysex(1000);
    const std::string hex = cli::midi::hexText(dump);
    const RunResult r = rig.run({"midi", "send", hex});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sent 1002 bytes (System exclusive) out of MIDI output 0\n");
    EXPECT_EQ(rig.endpoint.sentStream(), dump);
    // Rounded up: 1002 bytes make 15 full pieces of 64 and one of 42, 16 in all. Together with the
    // limit of 64 below, this rules out needlessly small pieces.
    EXPECT_EQ(rig.endpoint.sent.size(), (dump.size() + 63) / 64);
    for (const SentBytes& s : rig.endpoint.sent) EXPECT_LE(s.bytes.size(), 64u);
}

struct RefusalCase {
    std::vector<std::string_view> args;
    int code;
    const char* err;
};

TEST(MidiSend, RefusesBadBytesAndPortsBeforeSendingAnything) {
    // The rows cover what is refused: text that is not hex, half a byte, data with no status
    // before it, a message cut short, a SysEx without F7, a port the device lacks, a port that is
    // no number, and no bytes at all.
    const RefusalCase cases[] = {
        {{"midi", "send", "90", "3G", "64"},
         2,
         "velmo: midi send: '3G' is not hex (write bytes as hex pairs, such as 90 3C 64)\n"},
        {{"midi", "send", "903"},
         2,
         "velmo: midi send: '903' is not whole hex bytes (write bytes as hex pairs, such as 90 3C 64)\n"},
        {{"midi", "send", "3C", "64"},
         2,
         "velmo: midi send: the bytes start with data (3C), not a status byte; nothing sent\n"},
        {{"midi", "send", "90", "3C"},
         2,
         "velmo: midi send: the Note on message 90 3C needs 2 data bytes; nothing sent\n"},
        {{"midi", "send", "F0 01 02"},
         2,
         "velmo: midi send: the system-exclusive message ends without F7; nothing sent\n"},
        {{"midi", "send", "--port", "7", "F8"},
         2,
         "velmo: midi send: the device has no MIDI output 7 (its outputs: 0, 1; see 'velmo midi ports')\n"},
        {{"midi", "send", "--port", "one", "F8"},
         2,
         "velmo: midi send: --port takes a port number, 0 to 15, not 'one'\n"},
        {{"midi", "send"}, 2, "velmo: 'midi send' needs HEX... (see 'velmo --help')\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.err);
        MidiRig rig;
        const RunResult r = rig.env.take(cli::run(c.args, rig.env));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(rig.endpoint.sent.empty());
        // Opening would already take the port from other programs, so a refusal must come before
        // it. 0 is the port used when none is given, and 7 is the one a row asks for.
        EXPECT_FALSE(called(rig.endpoint, "openOutput 0") || called(rig.endpoint, "openOutput 7"));
    }
}

TEST(MidiCommands, SayWhyTheEndpointRefusedInOneLine) {
    // `ports` is the answer to listing the ports and `open` the answer to opening one. A failed
    // listing means that there is nothing to talk to, code 3; a failed open is a failed run, code
    // 1.
    const struct {
        NTSTATUS ports;
        NTSTATUS open;
        int code;
        const char* err;
    } cases[] = {
        {STATUS_NOT_SUPPORTED, STATUS_SUCCESS, 3,
         "velmo: midi send: the velmowdm host does not serve MIDI ports to programs\n"},
        {STATUS_DEVICE_NOT_CONNECTED, STATUS_SUCCESS, 3,
         "velmo: midi send: the velmowdm host cannot be reached (in this process)\n"},
        {STATUS_NO_SUCH_DEVICE, STATUS_SUCCESS, 3, "velmo: midi send: no device with MIDI ports is plugged in\n"},
        {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 1,
         "velmo: midi send: opening MIDI output 0: the port is in use by another program\n"},
        {STATUS_SUCCESS, STATUS_DEVICE_REMOVED, 1,
         "velmo: midi send: the device went away while opening MIDI output 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        MidiRig rig;
        rig.endpoint.portsStatus = c.ports;
        rig.endpoint.openStatus = c.open;
        const RunResult r = rig.run({"midi", "send", "F8"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out.empty());
    }
    MidiRig rig;
    // A port that only takes input leaves nothing to send to. This ends in 3, unlike a wrong
    // --port, which ends in 2.
    rig.endpoint.portList = {{0, "in only", false, true}};
    const RunResult r = rig.run({"midi", "send", "F8"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "velmo: midi send: the device has no MIDI output\n");
}

// A type 1 file at a millisecond a pulse: a held note on channel 2 over
// `count` short notes on channel 1, 7 ms apart, and a SysEx in the middle.
MidiFile songOf(size_t count) {
    // Holds 2 * count + 3 messages besides the tempo. For 1000 that is 2003, with 2000 * 3 + 3 +
    // 302 + 3 = 6308 bytes.
    MidiFile f;
    f.format = 1;
    // 500 pulses to a quarter note of 500000 us make 1000 us a pulse, so pulse numbers read as
    // milliseconds.
    f.ppqn = 500;
    f.tracks.resize(3);
    f.tracks[0].push_back(cli::midi::tempoEvent(0, 500000));
    for (size_t i = 0; i < count; ++i) {
        const uint32_t at = static_cast<uint32_t>(i * 7);
        // Notes 40 to 79, over and over. Each ends after 5 ms and the next starts after 7, so one
        // short note at most is on at a time.
        const uint8_t note = static_cast<uint8_t>(40 + i % 40);
        f.tracks[1].push_back({at, {0x90, note, 0x60}});
        f.tracks[1].push_back({at + 5, {0x80, note, 0x40}});
    }
    const uint32_t end = static_cast<uint32_t>(count * 7);
    // The held note is number 48, which the short notes also use, but on another channel. Code
    // that matched notes by number alone would end the wrong one.
    f.tracks[2] = {{0, {0x91, 0x30, 0x50}}, {end / 2, sysex(300)}, {end, {0x81, 0x30, 0x00}}};
    return f;
}

TEST(MidiPlay, SendsEveryMessageAtItsTimeFromTheFileQueuedAShortWayAhead) {
    TempDir dir;
    const std::string path = dir.file("song.mid");
    const MidiFile song = songOf(1000);
    std::string error;
    ASSERT_TRUE(cli::midi::writeMidiFile(path, song, error)) << error;
    // The expected order and times, with the tracks merged. The tempo event is not among them, as
    // the count of sent messages compared with it below shows.
    const std::vector<cli::midi::TimedEvent> timeline = cli::midi::mergedTimeline(song);

    MidiRig rig;
    const uint64_t openedAt = rig.clock.nowUs;
    const RunResult r = rig.run({"midi", "play", path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "played 2003 messages (6308 bytes) of " + path + " out of MIDI output 0, 0:07.0\n");
    EXPECT_TRUE(has(r.err, "midi play 0:07.0 / 0:07.0  2003/2003 messages")) << r.err;

    // The sends, pieces of one message joined, are the timeline in order.
    std::vector<SentBytes> messages;
    for (const SentBytes& s : rig.endpoint.sent) {
        // A message that starts with F0 and has no F7 at its end yet is still open, so the next
        // send belongs to it. This works because sysex() puts F7 nowhere but at the end.
        if (!messages.empty() && messages.back().bytes.front() == 0xF0 && messages.back().bytes.back() != 0xF7) {
            EXPECT_EQ(s.timeUs, messages.back().timeUs) << "a piece of a SysEx";
            messages.back().bytes.insert(messages.back().bytes.end(), s.bytes.begin(), s.bytes.end());
        } else {
            messages.push_back(s);
        }
    }
    ASSERT_EQ(messages.size(), timeline.size());
    // Play chooses when the file's time 0 falls. It is worked out from the first message, and the
    // rest must then keep to it exactly.
    const uint64_t start = messages.front().timeUs - timeline.front().timeUs;
    EXPECT_GE(start, openedAt + cli::midi::kPlayLeadUs);
    for (size_t i = 0; i < timeline.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].bytes, timeline[i].bytes);
        EXPECT_EQ(messages[i].timeUs, start + timeline[i].timeUs);
    }
    for (const SentBytes& s : rig.endpoint.sent) {
        // Two bounds on each send: handed over no later than its time, and no more than
        // kPlayAheadUs before it. The second subtraction is unsigned, so its result can be trusted
        // only where the first check held.
        EXPECT_LE(s.calledUs, s.timeUs) << "sent after its time";
        EXPECT_LE(s.timeUs - s.calledUs, cli::midi::kPlayAheadUs) << "queued too far ahead";
    }
    EXPECT_EQ(rig.endpoint.calls.back(), "closeOutput");
}

TEST(MidiPlay, CtrlCStopsSendingAndEndsTheNotesLeftOn) {
    TempDir dir;
    const std::string path = dir.file("song.mid");
    std::string error;
    ASSERT_TRUE(cli::midi::writeMidiFile(path, songOf(1000), error)) << error;
    MidiRig rig;
    // The lead is added because the file's time 0 lies that far after the start of the command.
    const uint64_t stopAt = rig.clock.nowUs + cli::midi::kPlayLeadUs + 2000000;  // 2 s into the file
    rig.env.interruptAtUs = stopAt;
    const RunResult r = rig.run({"midi", "play", path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("stopped early at 0:02.0 of 0:07.0: played ")) << r.out;
    // After Ctrl-C only note offs go out, one for each note left on, and then none is on.
    const std::vector<SentBytes>& sent = rig.endpoint.sent;
    size_t afterStop = 0;
    // Channel and note of what is sounding, replayed from the sends. The channel is needed since
    // the held note shares its number with some of the short ones.
    std::set<std::pair<int, int>> on;
    for (const SentBytes& s : sent) {
        const Bytes& m = s.bytes;
        // Told apart by when the send was made, not by its presentation time: messages queued
        // before the stop may well be due after it.
        if (s.calledUs > stopAt) {
            ++afterStop;
            EXPECT_EQ(m.size(), 3u);
            EXPECT_EQ(m[0] & 0xF0, 0x80) << "a message of the file sent after Ctrl-C";
        }
        if ((m[0] & 0xF0) == 0x90 && m[2] != 0) on.insert({m[0] & 0x0F, m[1]});
        if ((m[0] & 0xF0) == 0x80) on.erase({m[0] & 0x0F, m[1]});
    }
    EXPECT_TRUE(on.empty()) << on.size() << " notes left on";
    EXPECT_GE(afterStop, 1u);  // the held note at least
    // The printed count of ended notes must equal the note offs seen after the stop, so no other
    // send can hide among them.
    EXPECT_TRUE(has(r.out, "; ended " + std::to_string(afterStop) + " note")) << r.out;
    EXPECT_GT(sent.back().calledUs, stopAt);
}

TEST(MidiPlay, CtrlCInTheMiddleOfASysExFinishesItBeforeStopping) {
    TempDir dir;
    const std::string path = dir.file("dump.mid");
    MidiFile f;
    f.ppqn = 500;  // a millisecond a pulse
    // One track with the tempo, a 1002-byte dump at 0 and a note 10 ms later. The note must not be
    // sent, so the stream has to equal the dump alone.
    f.tracks = {{cli::midi::tempoEvent(0, 500000), {0, sysex(1000)}, {10, {0x90, 0x3C, 0x64}}}};
    std::string error;
    ASSERT_TRUE(cli::midi::writeMidiFile(path, f, error)) << error;
    MidiRig rig;
    // Two pieces are 128 of the 1002 bytes, so the dump is open when the port fills up. Stopping
    // there would leave the receiver inside a SysEx without its F7.
    rig.endpoint.fullAfterSends = 2;  // full after two pieces of the dump, for a second
    rig.endpoint.fullForUs = 1000000;
    rig.env.interruptAtUs = rig.clock.nowUs + 300000;
    const RunResult r = rig.run({"midi", "play", path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("stopped early")) << r.out;
    EXPECT_EQ(rig.endpoint.sentStream(), sysex(1000)) << "the dump whole, and nothing after it";
}

TEST(MidiPlay, RefusesFilesAndEndsOnAStalledPortInOneLine) {
    TempDir dir;
    const std::string empty = dir.file("empty.mid");
    MidiFile tempoOnly;
    // A valid file with a tempo and no message. It can be read, yet there is nothing to play,
    // which is refused with code 2 like a file that cannot be opened.
    tempoOnly.ppqn = 96;
    tempoOnly.tracks = {{cli::midi::tempoEvent(0, 500000)}};
    std::string error;
    ASSERT_TRUE(cli::midi::writeMidiFile(empty, tempoOnly, error)) << error;
    const std::string song = dir.file("song.mid");
    ASSERT_TRUE(cli::midi::writeMidiFile(song, songOf(10), error)) << error;
    {
        MidiRig rig;
        const RunResult r = rig.run({"midi", "play", dir.file("missing.mid")});
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.starts_with("velmo: midi play: cannot open " + dir.file("missing.mid"))) << r.err;
        // The file is read before the endpoint is asked for anything, so a wrong name does not
        // touch a port.
        EXPECT_TRUE(rig.endpoint.calls.empty());
    }
    {
        MidiRig rig;
        const RunResult r = rig.run({"midi", "play", empty});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "velmo: midi play: " + empty + " holds no MIDI messages\n");
    }
    {
        MidiRig rig;
        // Unlike fullAfterSends with fullForUs, this port does not drain, so play has to give up
        // by itself. That is a failed run, code 1.
        rig.endpoint.full = true;
        const RunResult r = rig.run({"midi", "play", song});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "velmo: midi play: the MIDI port took nothing for 5 s: is the device running?\n"))
            << r.err;
    }
}

// Input starting `us` after the recording's start, in chunks of at most
// three bytes (as USB-MIDI packets bring it), each byte 320 us after the one before.
void arrive(MidiRig& rig, uint64_t us, const Bytes& bytes, uint32_t port = 0) {
    // Times count from the rig's clock at the time of the call, so set up the input before the
    // command runs and moves the clock. Each chunk carries the time of its first byte: the second
    // chunk comes at 960 us.
    const uint64_t base = rig.clock.nowUs + us;
    for (size_t i = 0; i < bytes.size(); i += 3)
        rig.endpoint.incoming.push_back({base + i * 320, port,
                                         Bytes(bytes.begin() + static_cast<long>(i),
                                               bytes.begin() + static_cast<long>(std::min(i + 3, bytes.size())))});
}

// If reading fails, the test is marked as failed and whatever was read is still returned. Callers
// should check the number of tracks or use at(0), which throws where [0] would read out of bounds.
MidiFile readBack(const std::string& path) {
    MidiFile file;
    std::string error;
    EXPECT_TRUE(cli::midi::readMidiFile(path, file, error)) << error;
    return file;
}

TEST(MidiRecord, WritesWhatArrivesWithItsTimesAndA64KiBSysExWhole) {
    TempDir dir;
    const std::string path = dir.file("take.mid");
    MidiRig rig;
    Bytes dump = sysex(64 * 1024);
    Bytes withClocks;  // a clock byte after every 4000 bytes of the dump
    // The dump is 65538 bytes, so 16 clocks fall inside it, the last after byte 64000. These are
    // the 16 messages reported as left out, and the dump must come out whole without them.
    for (size_t i = 0; i < dump.size(); ++i) {
        withClocks.push_back(dump[i]);
        if (i % 4000 == 3999) withClocks.push_back(0xF8);
    }
    arrive(rig, 100000, {0x90, 0x3C, 0x64});
    arrive(rig, 200040, {0x3E, 0x00});  // running status; 40 us rounds to the nearest pulse
    // 65554 bytes at 320 us take about 21 seconds, so the dump ends near 21.3 s, ahead of the next
    // message at 29.9 s.
    arrive(rig, 300000, withClocks);
    arrive(rig, 29900000, {0xB0, 0x07, 0x7F});
    arrive(rig, 30000000, {0x80, 0x3C, 0x40});  // at the end: not recorded
    const RunResult r = rig.run({"midi", "record", path, "--seconds", "30"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The byte count is that of the messages as written: 3 + 3 + 65538 + 3 = 65547. The second
    // message counts its restored status byte, and the clocks do not count.
    EXPECT_EQ(r.out, "recorded 4 messages (65547 bytes) from MIDI input 0 into " + path + ", 0:30.0\n");
    EXPECT_TRUE(has(
        r.err,
        "midi record: left out 16 real-time and system-common messages, which a Standard MIDI File does not hold\n"))
        << r.err;
    EXPECT_TRUE(called(rig.endpoint, "openCapture 0"));
    EXPECT_EQ(rig.endpoint.calls.back(), "closeCapture");

    const MidiFile file = readBack(path);
    EXPECT_EQ(file.format, 0);
    EXPECT_EQ(file.ppqn, cli::midi::kRecordPpqn);
    // A pulse is 100 us here: 100000 us gives pulse 1000, and 200040 us gives 2000.4, stored as
    // 2000. The dump is filed under the time of its first byte, 3000, however long it takes to
    // arrive.
    const std::vector<FileEvent> expected = {
        cli::midi::tempoEvent(0, cli::midi::kRecordTempo),
        {1000, {0x90, 0x3C, 0x64}},
        {2000, {0x90, 0x3E, 0x00}},
        {3000, dump},
        {299000, {0xB0, 0x07, 0x7F}},
    };
    ASSERT_EQ(file.tracks.size(), 1u);
    ASSERT_EQ(file.tracks[0].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(file.tracks[0][i].pulses, expected[i].pulses) << i;
        EXPECT_EQ(file.tracks[0][i].bytes, expected[i].bytes) << i;
    }
    // The times read back are the arrival times, to the pulse.
    EXPECT_EQ(cli::midi::mergedTimeline(file)[1].timeUs, 200000u);
}

TEST(MidiRecord, KeepsWhatItRecordedWhenStoppedLostOrOverrun) {
    TempDir dir;
    {
        SCOPED_TRACE("Ctrl-C without --seconds");
        MidiRig rig;
        arrive(rig, 500000, {0x90, 0x3C, 0x64});
        arrive(rig, 2000000, {0x80, 0x3C, 0x40});
        // Falls between the two messages, so the note on is recorded and the note off at 2 s is
        // not.
        rig.env.interruptAtUs = rig.clock.nowUs + 1500000;
        const std::string path = dir.file("stopped.mid");
        const RunResult r = rig.run({"midi", "record", path});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("stopped early at 0:01.")) << r.out;
        EXPECT_TRUE(has(r.out, "recorded 1 message (3 bytes) from MIDI input 0")) << r.out;
        // Two events: the tempo that record writes first, and the one message.
        EXPECT_EQ(readBack(path).tracks.at(0).size(), 2u);
    }
    {
        SCOPED_TRACE("the device goes");
        MidiRig rig;
        arrive(rig, 500000, {0x90, 0x3C, 0x64});
        rig.endpoint.failAtUs = rig.clock.nowUs + 1000000;
        const std::string path = dir.file("lost.mid");
        const RunResult r = rig.run({"midi", "record", path, "--seconds", "10"});
        // The run fails, but the file is still written and reported on the standard output.
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.out, "recorded 1 message (3 bytes) from MIDI input 0 into " + path +
                                   " before the input was lost at 0:01.0"))
            << r.out;
        EXPECT_TRUE(r.err.ends_with("velmo: midi record: the device went away while recording\n")) << r.err;
        EXPECT_EQ(readBack(path).tracks.at(0).size(), 2u);
    }
    {
        SCOPED_TRACE("a SysEx cut short, and a full capture queue");
        MidiRig rig;
        // The 90 arrives before any F7. Record closes the open message with an F7 of its own,
        // which keeps the file valid, and goes on with the note as a message in its own right.
        arrive(rig, 100000, {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64});
        rig.endpoint.drops = {{rig.clock.nowUs + 200000, 3}};
        const std::string path = dir.file("cut.mid");
        const RunResult r = rig.run({"midi", "record", path, "--seconds", "1"});
        // Dropped packets and a closed SysEx are warnings only; the recording itself ends well,
        // with code 0.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(
            has(r.err, "midi record: 1 system-exclusive message cut short by another status byte was closed with F7\n"))
            << r.err;
        EXPECT_TRUE(
            has(r.err,
                "midi record: warning: the capture queue dropped 3 packets, full: messages may be missing or broken\n"))
            << r.err;
        const MidiFile file = readBack(path);
        // The tempo, the closed SysEx and the note.
        ASSERT_EQ(file.tracks.at(0).size(), 3u);
        EXPECT_EQ(file.tracks[0][1].bytes, (Bytes{0xF0, 0x01, 0x02, 0xF7}));
        EXPECT_EQ(file.tracks[0][2].bytes, (Bytes{0x90, 0x3C, 0x64}));
    }
    {
        SCOPED_TRACE("a place it cannot write");
        MidiRig rig;
        const RunResult r = rig.run({"midi", "record", dir.file("no/such/dir/take.mid"), "--seconds", "1"});
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.starts_with("velmo: midi record: cannot write ")) << r.err;
        // The place to write to is tried before the port is opened, so nothing is captured that
        // could not be saved.
        EXPECT_TRUE(rig.endpoint.calls.empty());
    }
    {
        SCOPED_TRACE("a bad length");
        MidiRig rig;
        const RunResult r = rig.run({"midi", "record", dir.file("x.mid"), "--seconds", "0"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "velmo: midi record: --seconds takes a length above 0, at most a day, not '0'\n");
    }
}

// What play sent, as a MIDI 1.0 port would carry it back: byte after byte
// at 320 us each from its presentation time, in three-byte chunks.
std::vector<ReceivedBytes> overTheWire(const std::vector<SentBytes>& sent, uint64_t offsetUs) {
    // `free` below is when the wire has carried all earlier bytes. A send starts at its own time
    // or at `free`, whichever is later, so a long dump pushes back what follows it.
    std::vector<ReceivedBytes> arriving;
    uint64_t free = 0;
    for (const SentBytes& s : sent) {
        uint64_t at = std::max(free, s.timeUs + offsetUs);
        for (size_t i = 0; i < s.bytes.size(); i += 3) {
            const size_t n = std::min<size_t>(3, s.bytes.size() - i);
            // Added before the chunk is stored, so a chunk carries the time at which its last byte
            // has arrived. Three bytes starting at 0 arrive at 960, and a send of 64 bytes holds
            // the wire for 20480 us.
            at += n * 320;
            arriving.push_back(
                {at, 0, Bytes(s.bytes.begin() + static_cast<long>(i), s.bytes.begin() + static_cast<long>(i + n))});
        }
        free = at;
    }
    return arriving;
}

TEST(MidiPlayAndRecord, WhatPlaySendsIsRecordedAsTheSameMessagesNoEarlierAndNoLaterThanTheWireAllows) {
    TempDir dir;
    MidiFile song = songOf(1500);
    song.tracks[2].push_back({5000, sysex(64 * 1024)});
    const std::string played = dir.file("song.mid");
    std::string error;
    ASSERT_TRUE(cli::midi::writeMidiFile(played, song, error)) << error;
    const std::vector<cli::midi::TimedEvent> timeline = cli::midi::mergedTimeline(song);

    MidiRig player;
    ASSERT_EQ(player.run({"midi", "play", played}).code, 0);
    MidiRig recorder;
    // The offset puts the first send 1000 us after the recorder's present time, whatever the
    // player's clock showed. It may wrap below zero in uint64_t; adding a send's time wraps it
    // back.
    recorder.endpoint.incoming =
        overTheWire(player.endpoint.sent, recorder.clock.nowUs - player.endpoint.sent.front().timeUs + 1000);
    const std::string recorded = dir.file("take.mid");
    // The long dump is due at 5 s and takes 21 s on the wire, so the messages queued behind it
    // arrive after about 26 s. 40 seconds leave room for them.
    const RunResult r = recorder.run({"midi", "record", recorded, "--seconds", "40"});
    ASSERT_EQ(r.code, 0) << r.err;

    const std::vector<cli::midi::TimedEvent> back = cli::midi::mergedTimeline(readBack(recorded));
    ASSERT_EQ(back.size(), timeline.size());
    // Follows the same wire with whole messages. Two three-byte messages both due at 0: the first
    // finds the wire free and holds it to 960, so the second may be 960 us late.
    uint64_t wireQueueUs = 0;  // the bytes ahead of a message still on the wire
    uint64_t wireFreeUs = 0;
    for (size_t i = 0; i < timeline.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].bytes, timeline[i].bytes);
        const uint64_t due = timeline[i].timeUs;
        wireQueueUs = wireFreeUs > due ? wireFreeUs - due : 0;
        wireFreeUs = std::max(wireFreeUs, due) + timeline[i].bytes.size() * 320;
        // Measured from the first recorded message, which is due at 0, so the delay common to the
        // whole recording drops out. Signed, since rounding to pulses can make it slightly
        // negative.
        const int64_t late = static_cast<int64_t>(back[i].timeUs - back[0].timeUs) - static_cast<int64_t>(due);
        EXPECT_GE(late, -static_cast<int64_t>(cli::midi::kMicrosecondsPerPulse)) << "earlier than its place";
        // Allowed are the queue ahead of the message, 960 us for one chunk of three bytes, and one
        // pulse for the rounding in the file.
        EXPECT_LE(late, static_cast<int64_t>(wireQueueUs + 960 + cli::midi::kMicrosecondsPerPulse))
            << "later than the wire allows";
    }
}

TEST(MidiMonitor, PrintsEachMessageDecodedWithItsTimeAndPortAndTheDroppedCount) {
    MidiRig rig;
    arrive(rig, 1234, {0x90, 0x3C, 0x64});
    arrive(rig, 500000, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 1);
    arrive(rig, 600000, {0xFE}, 1);
    // The data bytes are low seven bits first: 00 and 40 make 0x40 * 128 = 8192, the centre of the
    // 14-bit range, which is printed as value 0.
    arrive(rig, 1000000, {0xE0, 0x00, 0x40});
    // Placed between the messages at 0.6 s and 1.0 s, so the line about the loss has to appear
    // between theirs and not at the end.
    rig.endpoint.drops = {{rig.clock.nowUs + 700000, 2}};
    const RunResult r = rig.run({"midi", "monitor", "--seconds", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Without --port the ports with an input are opened together, in one capture.
    EXPECT_TRUE(called(rig.endpoint, "openCapture 0 1"));
    const std::vector<std::string> expected = {
        "Waiting for data at MIDI inputs 0, 1. Press Ctrl+C to end.",
        "    Time (s)  Port  Event                  Ch  Data",
        "    0.001234     0  Note on                 0, note 60, velocity 100",
        "    0.500000     1  System exclusive           6 bytes: F0 7E 7F 09 01 F7",
        "    0.600000     1  Active sensing",
        "-- the capture queue dropped 2 packets, full (2 since the start)",
        "    1.000000     0  Pitch bend              0, value 0",
    };
    EXPECT_EQ(lines(r.out), expected);
    // The summary goes to the error output, which leaves the standard output to the table. The
    // drop line is not counted among the four messages.
    EXPECT_EQ(r.err, "monitored 4 messages in 0:02.0; the capture queue dropped 2 packets\n");
}

TEST(MidiMonitor, WatchesThePortGivenUntilCtrlCOrItsLoss) {
    {
        MidiRig rig;
        // B3 is a control change on channel 3, counted from 0 as in the status byte; 40 and 7F are
        // printed in decimal, 64 and 127.
        arrive(rig, 100000, {0xB3, 0x40, 0x7F}, 1);
        rig.env.interruptAtUs = rig.clock.nowUs + 1100000;
        const RunResult r = rig.run({"midi", "monitor", "--port", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(called(rig.endpoint, "openCapture 1"));
        EXPECT_TRUE(has(r.out, "Waiting for data at MIDI input 1. Press")) << r.out;
        EXPECT_TRUE(has(r.out, "Control change          3, controller 64, value 127")) << r.out;
        EXPECT_EQ(r.err, "monitored 1 message in 0:01.1\n");
    }
    {
        MidiRig rig;
        rig.endpoint.failAtUs = rig.clock.nowUs + 300000;
        const RunResult r = rig.run({"midi", "monitor"});
        // A lost device is a failed run, code 1, whereas Ctrl-C is a normal end with code 0.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "velmo: midi monitor: the device went away while monitoring\n");
    }
}

}  // namespace
}  // namespace velmo::testing
