// The MIDI 1.0 byte rules; see midi_messages.h.
#include "tools/velmo/midi/midi_messages.h"

#include <array>
#include <cstdio>

namespace velmo::cli::midi {

namespace {

// Searched by kind in kindName(), so row order is free here, unlike the two tables below, which
// are indexed by position. A kind with no row is shown as "Unknown".
constexpr std::array<KindInfo, 19> kKinds = {{
    {Kind::NoteOff, "Note off"},
    {Kind::NoteOn, "Note on"},
    {Kind::PolyPressure, "Polyphonic aftertouch"},
    {Kind::ControlChange, "Control change"},
    {Kind::ProgramChange, "Program change"},
    {Kind::ChannelPressure, "Channel aftertouch"},
    {Kind::PitchBend, "Pitch bend"},
    {Kind::SystemExclusive, "System exclusive"},
    {Kind::TimeCode, "MTC quarter frame"},
    {Kind::SongPosition, "Song position pointer"},
    {Kind::SongSelect, "Song select"},
    {Kind::TuneRequest, "Tune request"},
    {Kind::Clock, "Clock"},
    {Kind::Start, "Start"},
    {Kind::Continue, "Continue"},
    {Kind::Stop, "Stop"},
    {Kind::ActiveSensing, "Active sensing"},
    {Kind::Reset, "System reset"},
    {Kind::Undefined, "Undefined"},
}};

// The system messages, 0xF0 to 0xFF, with their data bytes.
struct SystemInfo {
    Kind kind;
    // The number of data bytes after the status; -1 marks system exclusive, which has no fixed
    // length and runs until a status byte ends it.
    int data;
};
// Indexed by status minus 0xF0, so the rows must stay in status order and the undefined ones must
// keep their places: 0xF3 reads row 3, Song select with one data byte.
constexpr std::array<SystemInfo, 16> kSystem = {{
    {Kind::SystemExclusive, -1},
    {Kind::TimeCode, 1},
    {Kind::SongPosition, 2},
    {Kind::SongSelect, 1},
    {Kind::Undefined, 0},
    {Kind::Undefined, 0},
    {Kind::TuneRequest, 0},
    {Kind::Undefined, 0},  // 0xF7 alone
    {Kind::Clock, 0},
    {Kind::Undefined, 0},
    {Kind::Start, 0},
    {Kind::Continue, 0},
    {Kind::Stop, 0},
    {Kind::Undefined, 0},
    {Kind::ActiveSensing, 0},
    {Kind::Reset, 0},
}};

// Channel messages by high nibble 0x8 to 0xE.
constexpr std::array<SystemInfo, 7> kChannel = {{
    {Kind::NoteOff, 2},
    {Kind::NoteOn, 2},
    {Kind::PolyPressure, 2},
    {Kind::ControlChange, 2},
    {Kind::ProgramChange, 1},
    {Kind::ChannelPressure, 1},
    {Kind::PitchBend, 2},
}};

// Needs a status byte, 0x80 or above; a data byte would index outside kChannel. The channel in the
// low nibble is shifted away: 0x93 gives 9 - 8 = 1, the Note on row.
const SystemInfo& infoOf(uint8_t status) {
    if (status >= 0xF0) return kSystem[status - 0xF0];
    return kChannel[(status >> 4) - 0x8];
}

// A long SysEx is shown by its first bytes.
constexpr size_t kShownSysexBytes = 16;

}  // namespace

Kind kindOf(uint8_t status) { return infoOf(status).kind; }
int dataBytesOf(uint8_t status) { return infoOf(status).data; }

std::string_view kindName(Kind kind) {
    for (const KindInfo& info : kKinds)
        if (info.kind == kind) return info.name;
    return "Unknown";
}

// Opens a message in partial_, stamped with the time of the byte that began it. Under running
// status that byte is the first data byte, and the status is written in here, so finished messages
// carry their own status.
void Assembler::startMessage(uint8_t status, uint64_t timeUs) {
    partial_.timeUs = timeUs;
    partial_.bytes.assign(1, status);
    partial_.cutShort = false;
    wanted_ = dataBytesOf(status);
    state_ = status == 0xF0 ? State::Exclusive : State::Data;
}

// Hands over the open SysEx, ended by F7 or cut off by another status byte; a cut one is still
// delivered, marked cutShort, with the bytes it got.
void Assembler::endExclusive(bool whole, std::vector<Message>& out) {
    partial_.cutShort = !whole;
    out.push_back(std::move(partial_));
    partial_ = Message{};
    state_ = State::Idle;
}

// Between calls the open message stays in partial_, state_ and wanted_ and the running status in
// runningStatus_, so a message may be split across chunks at any byte. Finished messages are
// appended to `out`; bytes that belong to none are added to stray_.
void Assembler::feed(std::span<const uint8_t> bytes, uint64_t timeUs, std::vector<Message>& out) {
    for (const uint8_t b : bytes) {
        // A real-time byte may fall inside another message, so it goes out at once and leaves the
        // open message and running status alone. With F0 01 F8 F7 the F8 therefore comes out
        // before the SysEx around it.
        if (isRealTime(b)) {
            out.push_back(Message{timeUs, {b}, false});
            continue;
        }
        if (b >= 0x80) {
            if (state_ == State::Exclusive) {
                if (b == 0xF7) {
                    partial_.bytes.push_back(b);
                    endExclusive(true, out);
                    continue;
                }
                // No `continue` here: the byte that cut the SysEx short is itself a status and
                // still has to start its own message below.
                endExclusive(false, out);
            } else if (state_ == State::Data) {
                stray_ += partial_.bytes.size();  // cut off short of its data
                // Cleared here because a lone F7 starts no new message to overwrite it, and the
                // dropped bytes would otherwise remain in partial_.
                partial_.bytes.clear();
                state_ = State::Idle;
            }
            if (b == 0xF7) {  // an end with no SysEx open
                ++stray_;
                runningStatus_ = 0;
                continue;
            }
            // System exclusive and system common messages cancel running status.
            runningStatus_ = isChannelStatus(b) ? b : 0;
            startMessage(b, timeUs);
        } else if (state_ == State::Exclusive) {
            partial_.bytes.push_back(b);
            continue;
        } else if (state_ == State::Data) {
            partial_.bytes.push_back(b);
            --wanted_;
        } else if (runningStatus_ != 0) {
            // Running status: after 90 3C 64, the bytes 40 64 become a second message, 90 40 64.
            startMessage(runningStatus_, timeUs);
            partial_.bytes.push_back(b);
            --wanted_;
        } else {
            ++stray_;
            continue;
        }
        // Also reached straight after a status byte, so a message without data, such as F6,
        // completes at once. An open SysEx is in the other state and does not end by count.
        if (state_ == State::Data && wanted_ == 0) {
            out.push_back(std::move(partial_));
            partial_ = Message{};
            state_ = State::Idle;
        }
    }
}

std::string hexText(std::span<const uint8_t> bytes) {
    std::string text;
    char hex[4];
    for (const uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        if (!text.empty()) text += ' ';
        text += hex;
    }
    return text;
}

// The message must have at least its status byte; absent data bytes read as 0. Channel lines pad
// the name to 22 and add a two-digit channel, system lines pad it to 26, so the details of both
// start in the same column. Channels are shown as 0 to 15.
std::string describe(const Message& message) {
    const std::vector<uint8_t>& m = message.bytes;
    const uint8_t status = m.front();
    const Kind kind = message.kind();
    char line[160];
    const std::string name(kindName(kind));
    const int data1 = m.size() > 1 ? m[1] : 0;
    const int data2 = m.size() > 2 ? m[2] : 0;
    if (isChannelStatus(status)) {
        const int channel = status & 0x0F;
        switch (kind) {
            case Kind::NoteOff:
            case Kind::NoteOn:
                std::snprintf(line, sizeof line, "%-22s %2d, note %d, velocity %d", name.c_str(), channel, data1,
                              data2);
                break;
            case Kind::PolyPressure:
                std::snprintf(line, sizeof line, "%-22s %2d, note %d, value %d", name.c_str(), channel, data1, data2);
                break;
            case Kind::ControlChange:
                std::snprintf(line, sizeof line, "%-22s %2d, controller %d, value %d", name.c_str(), channel, data1,
                              data2);
                break;
            case Kind::ProgramChange:
                std::snprintf(line, sizeof line, "%-22s %2d, program %d", name.c_str(), channel, data1);
                break;
            case Kind::ChannelPressure:
                std::snprintf(line, sizeof line, "%-22s %2d, value %d", name.c_str(), channel, data1);
                break;
            // Two 7-bit halves, low one first: 00 40 is 64 << 7 = 8192, shown as 0; 00 00 gives
            // -8192 and 7F 7F gives 8191.
            default:  // pitch bend, centred on 0
                std::snprintf(line, sizeof line, "%-22s %2d, value %d", name.c_str(), channel,
                              (data1 | data2 << 7) - 8192);
                break;
        }
        return line;
    }
    switch (kind) {
        case Kind::SystemExclusive: {
            // The byte count covers the whole message, F0 included, while the hex stops at the
            // limit; that also keeps the text within `line`.
            const size_t shown = std::min(m.size(), kShownSysexBytes);
            std::string text = std::to_string(m.size()) + " bytes" + (message.cutShort ? " (cut short)" : "") + ": " +
                               hexText(std::span(m).first(shown)) + (shown < m.size() ? " ..." : "");
            std::snprintf(line, sizeof line, "%-26s %s", name.c_str(), text.c_str());
            return line;
        }
        // The one data byte holds two fields: 35 is type 3, value 5.
        case Kind::TimeCode:
            std::snprintf(line, sizeof line, "%-26s type %d, value %d", name.c_str(), data1 >> 4, data1 & 0x0F);
            return line;
        case Kind::SongPosition:
            std::snprintf(line, sizeof line, "%-26s value %d", name.c_str(), data1 | data2 << 7);
            return line;
        case Kind::SongSelect: std::snprintf(line, sizeof line, "%-26s value %d", name.c_str(), data1); return line;
        // Several statuses share this kind, so the status byte is shown to tell them apart.
        case Kind::Undefined: std::snprintf(line, sizeof line, "%-26s %02X", name.c_str(), status); return line;
        default: return name;
    }
}

namespace {

std::optional<uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// One word of the command line, which may hold several words of hex ("90 3C 64" quoted).
bool parseWord(std::string_view word, std::vector<uint8_t>& out, std::string& error) {
    // The prefix is dropped once per word, so 0x903C64 is three bytes, and a bare 0x is left empty
    // and refused.
    const std::string_view digits = word.starts_with("0x") || word.starts_with("0X") ? word.substr(2) : word;
    const auto bad = [&](const char* why) {
        error = "'" + std::string(word) + "' is not " + why + " (write bytes as hex pairs, such as 90 3C 64)";
        return false;
    };
    if (digits.empty()) return bad("a hex byte");
    // An odd count is refused, as it would not be clear which digit stands alone: 903 could be 90
    // 3 or 9 03.
    if (digits.size() % 2 != 0) return bad("whole hex bytes");
    for (size_t i = 0; i < digits.size(); i += 2) {
        const std::optional<uint8_t> high = hexDigit(digits[i]);
        const std::optional<uint8_t> low = hexDigit(digits[i + 1]);
        if (!high || !low) return bad("hex");
        out.push_back(static_cast<uint8_t>(*high << 4 | *low));
    }
    return true;
}

}  // namespace

// Words may be split further at spaces, tabs and commas, so "90,3C 64" gives three bytes. The
// first bad word fails the whole call, and bytes already gathered are discarded.
std::optional<std::vector<uint8_t>> parseHexBytes(std::span<const std::string> words, std::string& error) {
    std::vector<uint8_t> bytes;
    for (const std::string& given : words) {
        std::string_view rest = given;
        bool any = false;
        while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(" \t,");
            // Only separators are left, as after a trailing space; that is an error only if the
            // word gave no byte at all.
            if (start == std::string_view::npos) break;
            rest = rest.substr(start);
            const size_t end = rest.find_first_of(" \t,");
            if (!parseWord(rest.substr(0, end), bytes, error)) return std::nullopt;
            any = true;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (!any) {
            error = "an empty word is not a hex byte (write bytes as hex pairs, such as 90 3C 64)";
            return std::nullopt;
        }
    }
    // Reached only with no words given, since each accepted word adds at least one byte.
    if (bytes.empty()) {
        error = "no bytes given";
        return std::nullopt;
    }
    return bytes;
}

// Needs at least one byte, which a successful parseHexBytes() guarantees. Refuses anything the
// assembler would drop or cut short, so that the error can name the place.
std::optional<std::vector<Message>> wholeMessages(std::span<const uint8_t> bytes, std::string& error) {
    if (bytes.front() < 0x80) {
        error = "the bytes start with data (" + hexText(bytes.first(1)) + "), not a status byte";
        return std::nullopt;
    }
    Assembler assembler;
    std::vector<Message> messages;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t strayBefore = assembler.strayBytes();
        const size_t before = messages.size();
        // Fed byte by byte with the index as its time, so a change in the results or the stray
        // count is due to byte i. The returned messages keep these indexes in timeUs; they are not
        // microseconds.
        assembler.feed(bytes.subspan(i, 1), i, messages);
        for (size_t m = before; m < messages.size(); ++m) {
            if (messages[m].cutShort) {
                error = "the system-exclusive message at byte " + std::to_string(messages[m].timeUs + 1) +
                        " ends without F7 (cut short by " + hexText(bytes.subspan(i, 1)) + ")";
                return std::nullopt;
            }
        }
        // For 90 3C 90, the third byte abandons the open Note on and the count rises, giving "the
        // message before byte 3 (90) is short of data".
        if (assembler.strayBytes() != strayBefore) {
            const std::string at = "byte " + std::to_string(i + 1) + " (" + hexText(bytes.subspan(i, 1)) + ")";
            if (bytes[i] == 0xF7)
                error = "F7 at byte " + std::to_string(i + 1) + " ends no system-exclusive message";
            else if (bytes[i] < 0x80)
                error = at + " is data with no status byte before it";
            else
                error = "the message before " + at + " is short of data";
            return std::nullopt;
        }
    }
    // A message still open after the last byte is incomplete: 90 3C is reported as needing 2 data
    // bytes. For one begun by running status, the text includes the status filled in for it.
    if (!assembler.pending().empty()) {
        const std::vector<uint8_t>& open = assembler.pending();
        const uint8_t status = open.front();
        if (status == 0xF0) {
            error = "the system-exclusive message ends without F7";
        } else {
            const int wanted = dataBytesOf(status);
            error = "the " + std::string(kindName(kindOf(status))) + " message " + hexText(open) + " needs " +
                    std::to_string(wanted) + " data byte" + (wanted == 1 ? "" : "s");
        }
        return std::nullopt;
    }
    return messages;
}

}  // namespace velmo::cli::midi
