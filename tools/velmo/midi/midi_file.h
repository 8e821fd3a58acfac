// Standard MIDI Files of type 0 and 1, read and written through libsmf
// (smf_library.h), and what play needs of them: the tracks merged into one
// stream in time order, each event's time exact in microseconds from the
// file's tempo map.
//
// Times are worked out here, not by the library: from the division and the
// tempo changes, in integers, so that an event's time does not drift with
// the length of the file.
//
// One command's thread. Never keeps the library's objects past a call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmo::cli::midi {

// The library's file name, for messages and for checks that it was not loaded.
inline constexpr const char* kSmfLibrary = "libsmf.so.0";

// One event of a track as the file holds it: channel messages with their
// status, system-exclusive messages from F0 to F7, meta events from FF (type,
// length, data). `pulses` counts from the start of the file.
struct FileEvent {
    uint32_t pulses = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

struct MidiFile {
    int format = 0;     // 0 or 1
    uint32_t ppqn = 0;  // pulses per quarter note (files that count in SMPTE frames are refused)
    std::vector<std::vector<FileEvent>> tracks;  // without their end-of-track events
    std::vector<std::string> warnings;           // read: what the library found wrong and read past
};

// A message to send, with its time from the start of the file.
struct TimedEvent {
    uint64_t timeUs = 0;
    uint32_t track = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};

// A tempo meta event: FF 51 03 and the microseconds per quarter note.
FileEvent tempoEvent(uint32_t pulses, uint32_t microsecondsPerQuarter);

// The file's tempo changes, from every track, as a map from pulses to time.
class TempoMap {
public:
    explicit TempoMap(const MidiFile& file);
    uint64_t microseconds(uint32_t pulses) const;

private:
    struct Change {
        uint32_t pulses;
        uint32_t microsecondsPerQuarter;
        uint64_t scaledBefore;  // the time at `pulses`, times ppqn
    };
    const MidiFile& file_;
    std::vector<Change> changes_;
};

// Whether the library can be loaded: false with `error` saying why.
bool midiFilesAvailable(std::string& error);
// False with `error` saying why (the file, the library, or what velmo does
// not play: a type 2 file, SMPTE time).
bool readMidiFile(const std::string& path, MidiFile& file, std::string& error);
// The same from the file's bytes; `path` names it in messages.
bool parseMidiFile(std::span<const char> bytes, const std::string& path, MidiFile& file, std::string& error);
// Writes beside `path` and puts the file in place once complete.
bool writeMidiFile(const std::string& path, const MidiFile& file, std::string& error);

// The channel and system-exclusive messages of every track, merged in time
// order; at equal times the earlier track first, and within a track the
// file's order. Meta events are left out (their tempo changes are in the times).
std::vector<TimedEvent> mergedTimeline(const MidiFile& file);

}  // namespace velmo::cli::midi
