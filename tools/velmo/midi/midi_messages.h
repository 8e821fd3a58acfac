// MIDI 1.0 messages as velmo midi handles them: the kinds and their lengths
// (one table), the assembler that turns a byte stream into whole messages,
// their text for `velmo midi monitor`, and the hex bytes `velmo midi send`
// takes.
//
// The assembler follows the MIDI 1.0 byte rules: running status for channel
// messages (cleared by system-exclusive and system-common messages),
// real-time bytes (0xF8 to 0xFF) anywhere, inside other messages too, without
// disturbing them, and system-exclusive messages of any length. A status byte
// other than a real-time byte or 0xF7 ends an open system-exclusive message:
// what was collected is still handed out, marked as cut short, never dropped.
//
// Pure and single-threaded; an assembler per byte stream (per port).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::cli::midi {

enum class Kind {
    NoteOff,
    NoteOn,
    PolyPressure,
    ControlChange,
    ProgramChange,
    ChannelPressure,
    PitchBend,
    SystemExclusive,
    TimeCode,
    SongPosition,
    SongSelect,
    TuneRequest,
    Clock,
    Start,
    Continue,
    Stop,
    ActiveSensing,
    Reset,
    Undefined,  // 0xF4, 0xF5, 0xF9, 0xFD
};

struct KindInfo {
    Kind kind;
    std::string_view name;  // as MIDI monitors print it: "Note on"
};

// The kind of a message starting with `status` (0x80 and up), and the data
// bytes it takes (system exclusive: -1, until its 0xF7).
Kind kindOf(uint8_t status);
int dataBytesOf(uint8_t status);
std::string_view kindName(Kind kind);
inline bool isRealTime(uint8_t byte) { return byte >= 0xF8; }
inline bool isChannelStatus(uint8_t byte) { return byte >= 0x80 && byte < 0xF0; }

struct Message {
    uint64_t timeUs = 0;         // when its first byte arrived
    std::vector<uint8_t> bytes;  // status first; running status expanded; SysEx with F0 (and F7 when whole)
    bool cutShort = false;       // a system-exclusive message ended by another status byte

    Kind kind() const { return kindOf(bytes.front()); }
};

class Assembler {
public:
    // Feeds bytes that arrived at `timeUs`; whole messages are appended to
    // `out` in the order they complete (a real-time byte inside a SysEx comes
    // out before the SysEx it interrupted).
    void feed(std::span<const uint8_t> bytes, uint64_t timeUs, std::vector<Message>& out);
    // A message still open (a SysEx without its end, a channel message short
    // of data), as its bytes so far; empty when none.
    const std::vector<uint8_t>& pending() const { return partial_.bytes; }
    // Bytes that belonged to no message: data without a status, a stray
    // 0xF7, the start of a channel or system-common message another status
    // cut off.
    uint64_t strayBytes() const { return stray_; }

private:
    enum class State { Idle, Data, Exclusive };
    void startMessage(uint8_t status, uint64_t timeUs);
    void endExclusive(bool whole, std::vector<Message>& out);

    State state_ = State::Idle;
    Message partial_;
    int wanted_ = 0;             // data bytes still needed in State::Data
    uint8_t runningStatus_ = 0;  // 0: none
    uint64_t stray_ = 0;
};

// "Note on", channel and data for a monitor line:
// "Note on                 0, note 60, velocity 100".
std::string describe(const Message& message);

// Bytes written as hex: each word holds one or more bytes as pairs of hex
// digits ("90", "3C64", "0x7F"). Empty with `error` saying which word is wrong.
std::optional<std::vector<uint8_t>> parseHexBytes(std::span<const std::string> words, std::string& error);
// The bytes as whole messages, or empty with `error` naming what is not
// (a stream that does not start with a status, a message short of data, a
// SysEx without its 0xF7, a SysEx cut short).
std::optional<std::vector<Message>> wholeMessages(std::span<const uint8_t> bytes, std::string& error);

// "90 3C 64"
std::string hexText(std::span<const uint8_t> bytes);

}  // namespace velmo::cli::midi
