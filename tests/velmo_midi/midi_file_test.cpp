// Standard MIDI Files through libsmf: what is written is read back the
// same, for type 0 and 1, with tempo changes and a 64 KiB SysEx; the tempo
// map gives exact microseconds; files velmo cannot play are refused by name.
#include "tools/velmo/midi/midi_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/velmo_midi/fake_midi_endpoint.h"

namespace velmo::cli::midi {
namespace {

using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Builds one complete SysEx of dataBytes + 2 bytes: 0xF0, the payload, 0xF7. The payload runs 0,
// 7, 14 and so on modulo 0x80, so no data byte has the high bit that would make it a status byte,
// and a lost or shifted byte shows up in a comparison.
Bytes sysex(size_t dataBytes) {
    Bytes b = {0xF0};
    for (size_t i = 0; i < dataBytes; ++i) b.push_back(static_cast<uint8_t>((i * 7) % 0x80));
    b.push_back(0xF7);
    return b;
}

// Compares field by field so that a failure names the track and event. The sizes are ASSERTs
// because the loops index both files by the sizes of `read`. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void expectSameTracks(const MidiFile& read, const MidiFile& written) {
    EXPECT_EQ(read.format, written.format);
    EXPECT_EQ(read.ppqn, written.ppqn);
    ASSERT_EQ(read.tracks.size(), written.tracks.size());
    for (size_t t = 0; t < read.tracks.size(); ++t) {
        ASSERT_EQ(read.tracks[t].size(), written.tracks[t].size()) << "track " << t;
        for (size_t e = 0; e < read.tracks[t].size(); ++e) {
            EXPECT_EQ(read.tracks[t][e].pulses, written.tracks[t][e].pulses) << "track " << t << " event " << e;
            EXPECT_EQ(read.tracks[t][e].bytes, written.tracks[t][e].bytes) << "track " << t << " event " << e;
        }
    }
}

TEST(MidiFile, TypeZeroWithTempoChangesAndA64KiBSysExComesBackTheSame) {
    TempDir dir;
    // 65538 bytes with the framing. The length stored after 0xF0 is 65537, which takes three bytes
    // as a variable-length number (0x84 0x80 0x01), so multi-byte lengths are covered too.
    const Bytes dump = sysex(64 * 1024);
    MidiFile written;
    written.format = 0;
    written.ppqn = 480;
    // The outer braces are the list of tracks, the inner ones the single track type 0 allows.
    // Pulses are absolute positions in the track, not deltas: three events in a row stand at 960.
    written.tracks = {{
        tempoEvent(0, 500000),
        {0, {0xFF, 0x03, 0x05, 'p', 'i', 'a', 'n', 'o'}},
        {0, {0x90, 0x3C, 0x64}},
        tempoEvent(960, 250000),
        {960, {0x90, 0x3E, 0x50}},  // the status of the note before, past a meta event
        {960, {0xC1, 0x05}},
        {1920, {0x80, 0x3C, 0x40}},
        {1920, dump},
        {2400, {0xE0, 0x00, 0x40}},
    }};
    const std::string path = dir.file("song.mid");
    std::string error;
    ASSERT_TRUE(writeMidiFile(path, written, error)) << error;
    MidiFile read;
    ASSERT_TRUE(readMidiFile(path, read, error)) << error;
    expectSameTracks(read, written);

    // 960 pulses at 120 bpm are a second, the next 960 at 240 half a second.
    const std::vector<TimedEvent> expected = {
        {0, 0, {0x90, 0x3C, 0x64}}, {1000000, 0, {0x90, 0x3E, 0x50}},
        {1000000, 0, {0xC1, 0x05}}, {1500000, 0, {0x80, 0x3C, 0x40}},
        {1500000, 0, dump},         {1750000, 0, {0xE0, 0x00, 0x40}},
    };
    // Six of the nine events remain: the two tempo changes and the track name shape or label the
    // song but are not in the timeline. The last event lies 480 pulses after 1920, one quarter at
    // 250000 us, hence 1750000.
    EXPECT_EQ(mergedTimeline(read), expected);
}

TEST(MidiFile, TypeOneTracksMergeInTimeOrderWithTheFirstTracksTempoMap) {
    TempDir dir;
    MidiFile written;
    written.format = 1;
    written.ppqn = 96;
    // The first track holds tempo alone, so the notes carry track indexes 1 and 2 in the timeline.
    written.tracks = {
        {tempoEvent(0, 600000), tempoEvent(192, 400000)},
        {{0, {0x90, 0x40, 0x50}}, {192, {0x80, 0x40, 0x00}}, {288, {0x90, 0x41, 0x50}}},
        {{0, {0x91, 0x30, 0x50}}, {96, {0xB1, 0x07, 0x64}}, {192, {0x81, 0x30, 0x00}}, {240, sysex(300)}},
    };
    const std::string path = dir.file("tracks.mid");
    std::string error;
    ASSERT_TRUE(writeMidiFile(path, written, error)) << error;
    MidiFile read;
    ASSERT_TRUE(readMidiFile(path, read, error)) << error;
    expectSameTracks(read, written);

    // 192 pulses at 0.6 s a quarter are 1.2 s; from there 0.4 s a quarter.
    const std::vector<TimedEvent> expected = {
        {0, 1, {0x90, 0x40, 0x50}},       {0, 2, {0x91, 0x30, 0x50}},       {600000, 2, {0xB1, 0x07, 0x64}},
        {1200000, 1, {0x80, 0x40, 0x00}}, {1200000, 2, {0x81, 0x30, 0x00}}, {1400000, 2, sysex(300)},
        {1600000, 1, {0x90, 0x41, 0x50}},
    };
    // Events at the same time come in track order, as at 0 and 1200000. Pulse 240 is half a
    // quarter past the change: 1200000 + 48 * 400000 / 96 = 1400000.
    EXPECT_EQ(mergedTimeline(read), expected);
}

struct TempoCase {
    const char* name;
    MidiFile file;
    // An absolute position from the start of the file, not a distance from the last tempo change.
    uint32_t pulses;
    uint64_t microseconds;
};

MidiFile withTempos(uint32_t ppqn, std::vector<std::vector<FileEvent>> tracks) {
    MidiFile f;
    // Has to be read before `tracks` is moved from below. More than one track needs type 1, since
    // type 0 holds a single one.
    f.format = tracks.size() > 1 ? 1 : 0;
    f.ppqn = ppqn;
    f.tracks = std::move(tracks);
    return f;
}

TEST(TempoMap, GivesExactMicrosecondsFromTheDivisionAndEveryTempoChange) {
    // At 96 pulses a quarter, one pulse of 500001 us is 5208.34, given as 5208. Adding up rounded
    // pulses would reach only 499968000 after 96000 of them, so the division must come last to get
    // 500001000. In the last case 100 pulses at the default tempo take 500000 us and the next 200
    // at 250000 a quarter take another 500000.
    const TempoCase cases[] = {
        {"no tempo event is 120 bpm", withTempos(480, {{}}), 480, 500000},
        {"no drift over a thousand quarters of an odd tempo", withTempos(96, {{tempoEvent(0, 500001)}}), 96000,
         500001000},
        {"a fraction of a microsecond rounds down", withTempos(96, {{tempoEvent(0, 500001)}}), 1, 5208},
        {"two changes at one pulse: the later holds",
         withTempos(100, {{tempoEvent(0, 1000000), tempoEvent(0, 2000000)}}), 100, 2000000},
        {"a change in a later track counts", withTempos(100, {{}, {tempoEvent(100, 250000)}}), 300, 1000000},
    };
    for (const TempoCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TempoMap(c.file).microseconds(c.pulses), c.microseconds);
    }
}

// Binary mode keeps a 0x0A byte from being translated on platforms that do so. The stream closes
// when the function returns, so the file is complete before a test reads it.
void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(MidiFile, RefusesWhatItCannotPlayWithOneLineSayingWhy) {
    TempDir dir;
    writeBytes(dir.file("text.mid"), {'h', 'e', 'l', 'l', 'o', '\n'});
    // The cases below patch this header by index: byte 9 is the type (2 here), byte 11 the track
    // count, bytes 12 and 13 the division, 0x60 being 96 pulses a quarter.
    const Bytes header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 2, 0, 1, 0, 0x60};
    Bytes typeTwo = header;
    // A well-formed track holding only its end event, so that the type is the one reason to refuse
    // this file.
    for (const uint8_t b : Bytes{'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00}) typeTwo.push_back(b);
    writeBytes(dir.file("patterns.mid"), typeTwo);
    Bytes cut = header;
    // Type 0, or the file would be refused for its type before its short track mattered.
    cut[9] = 0;
    for (const uint8_t b : Bytes{'M', 'T', 'r', 'k', 0, 0, 0, 40, 0x00, 0x90}) cut.push_back(b);
    writeBytes(dir.file("cut.mid"), cut);
    Bytes smpte = typeTwo;
    smpte[9] = 0;
    smpte[12] = 0xE7;  // 25 frames a second
    // 40 ticks a frame. The high bit of the byte before is what marks the division as SMPTE.
    smpte[13] = 0x28;
    writeBytes(dir.file("smpte.mid"), smpte);
    Bytes noTracks = header;
    noTracks[9] = 0;
    noTracks[11] = 0;
    writeBytes(dir.file("no_tracks.mid"), noTracks);
    Bytes longHeader = {'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 0, 0, 1, 0, 0x60, 0, 0};
    writeBytes(dir.file("long_header.mid"), longHeader);

    const struct {
        std::string file;
        const char* errorContains;
    } cases[] = {
        {"missing.mid", "cannot open"},
        {"text.mid", "is not a Standard MIDI File"},
        {"patterns.mid", "patterns.mid is a type 2 MIDI file (independent sequences); velmo plays types 0 and 1"},
        {"no_tracks.mid", "no_tracks.mid holds no tracks"},
        {"long_header.mid", "long_header.mid has a header of 8 bytes; velmo reads the standard 6"},
        {"smpte.mid", "smpte.mid counts time in SMPTE frames; velmo plays files that count in quarter notes"},
        {"cut.mid", "cut.mid is cut short: track 1 claims 40 bytes and 2 are there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        MidiFile file;
        std::string error;
        EXPECT_FALSE(readMidiFile(dir.file(c.file), file, error));
        EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
        // The message must fit one line, so it may not contain a line break even at its end.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A file of one track holding `events` as they are, with no end added.
Bytes oneTrack(const Bytes& events) {
    // The last byte is the low byte of the track length, so `events` may hold at most 255 bytes.
    // The length matches what is there, which keeps the damage inside the track rather than in its
    // size.
    Bytes f = {'M', 'T', 'h',  'd', 0,   0,   0,   6, 0, 0, 0,
               1,   0,   0x60, 'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(events.size())};
    f.insert(f.end(), events.begin(), events.end());
    return f;
}

// The library stops the program on some damaged tracks (each case here
// did): they are refused, or mended where readers agree on what is meant.
TEST(MidiFile, DamagedTracksAreRefusedByNameOrMendedNeverHandedOnToTheLibrary) {
    TempDir dir;
    // Byte numbers in the messages count from 1 within the track's data. In the SysEx case the
    // tenth byte, 0x3C, stands where a status is needed, because a SysEx or meta event ends
    // running status. The delta time that breaks off after five bytes is reported at byte 6, where
    // its next byte would be.
    const struct {
        const char* name;
        Bytes events;
        const char* errorContains;  // "": read
    } cases[] = {
        {"a delta time that never ends",
         {0x00, 0x90, 0x3C, 0x64, 0x83},
         "has a delta time that does not end at its byte 6"},
        {"an escaped event", {0x00, 0xF7, 0x02, 0xF8, 0xF8, 0x00, 0xFF, 0x2F, 0x00}, "has an escaped (F7) event"},
        {"running status after a SysEx",
         {0x00, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00},
         "has data with no status at its byte 10"},
        {"a meta event longer than its track", {0x00, 0xFF, 0x01, 0x7F, 'a'}, "has an event longer than its track"},
        {"a note short of data", {0x00, 0x90, 0x3C}, "has a channel message short of data"},
        {"a system message", {0x00, 0xF2, 0x01, 0x02}, "has a system message a MIDI file does not hold"},
        {"a track without its end", {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40}, ""},
        {"running status past a meta event",
         {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x01, 'a', 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00},
         "has data with no status at its byte 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("damaged.mid");
        // Each case overwrites the same file, since opening it for output truncates it.
        writeBytes(path, oneTrack(c.events));
        MidiFile file;
        std::string error;
        const bool read = readMidiFile(path, file, error);
        if (*c.errorContains != '\0') {
            EXPECT_FALSE(read);
            // Messages number tracks from 1, while the timeline's track index starts at 0.
            EXPECT_NE(error.find(path + " is damaged: track 1 " + c.errorContains), std::string::npos) << error;
            // A refused file has no timeline to look at; the checks below are for the mended
            // track.
            continue;
        }
        ASSERT_TRUE(read) << error;
        ASSERT_EQ(file.tracks.size(), 1u);
        const std::vector<TimedEvent> timeline = mergedTimeline(file);
        ASSERT_EQ(timeline.size(), 2u);
        EXPECT_EQ(timeline[0].bytes, (Bytes{0x90, 0x3C, 0x64}));
        // The delta of 0x60 is 96 pulses, one quarter in this header's division, and with no tempo
        // event a quarter lasts 500000 us.
        EXPECT_EQ(timeline[1].timeUs, 500000u);
        EXPECT_EQ(timeline[1].bytes, (Bytes{0x80, 0x3C, 0x40}));
    }
}

}  // namespace
}  // namespace velmo::cli::midi
