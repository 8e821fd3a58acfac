// Reading and writing Standard MIDI Files; see midi_file.h.
#include "tools/velmo/midi/midi_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/velmo/midi/smf_library.h"

namespace velmo::cli::midi {

namespace {

// The tempo a file has before its first tempo event: 120 quarter notes a minute.
constexpr uint32_t kDefaultTempo = 500000;

bool isTempo(const std::vector<uint8_t>& b) { return b.size() == 6 && b[0] == 0xFF && b[1] == 0x51 && b[2] == 3; }

bool isEndOfTrack(const smf_event_t& e) {
    return e.midi_buffer_length >= 2 && e.midi_buffer[0] == 0xFF && e.midi_buffer[1] == 0x2F;
}

class SmfHandle {
public:
    SmfHandle(const SmfApi& api, smf_t* smf) : api_(api), smf_(smf) {}
    ~SmfHandle() {
        if (smf_ != nullptr) api_.destroy(smf_);
    }
    SmfHandle(const SmfHandle&) = delete;
    SmfHandle& operator=(const SmfHandle&) = delete;
    smf_t* get() const { return smf_; }

private:
    const SmfApi& api_;
    smf_t* smf_;
};

uint32_t bigEndian(std::span<const char> b, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(b[at + i]);
    return value;
}

// One track's events, walked as the library will walk them, so that what
// it would stop the program on (it asserts on some damaged events, on
// escaped F7 events and on a track without its end) or read past is refused
// or mended first. Empty when the track is sound, else why not; `ends`
// says whether it has its end-of-track event.
std::string checkTrack(std::span<const uint8_t> t, bool& ends) {
    ends = false;
    size_t at = 0;
    uint8_t running = 0;
    const auto damaged = [&](const char* why) { return std::string(why) + " at its byte " + std::to_string(at + 1); };
    const auto varlen = [&](uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= t.size()) return false;
            const uint8_t b = t[at++];
            value = value << 7 | (b & 0x7Fu);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    };
    while (at < t.size()) {
        uint32_t delta = 0;
        if (!varlen(delta)) return damaged("a delta time that does not end");
        if (at >= t.size()) return damaged("a delta time with no event");
        uint8_t status = t[at];
        if (status >= 0x80) {
            ++at;
        } else if (running != 0) {
            status = running;
        } else {
            return damaged("data with no status");
        }
        if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            uint8_t type = 0;
            if (status == 0xF7) return damaged("an escaped (F7) event, which velmo does not play");
            if (status == 0xFF) {
                if (at >= t.size()) return damaged("a meta event with no type");
                type = t[at++];
            }
            uint32_t length = 0;
            if (!varlen(length) || length > t.size() - at) return damaged("an event longer than its track");
            at += length;
            // System-exclusive and meta events end running status; the library
            // loses a message that counts on it past one.
            running = 0;
            if (status == 0xFF && type == 0x2F) {
                ends = true;  // nothing after it is read
                break;
            }
            continue;
        }
        if (status >= 0xF0) return damaged("a system message a MIDI file does not hold");
        running = status;
        const size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        for (size_t i = 0; i < data; ++i, ++at)
            if (at >= t.size() || t[at] >= 0x80) return damaged("a channel message short of data");
    }
    return "";
}

// The file's chunks, checked before the library sees them: it reads past
// the end of a chunk that claims more bytes than the file has. `sound` is
// the file as the library gets it: a track without its end-of-track event
// has one added, as readers take such a track.
bool checkChunks(std::span<const char> bytes, const std::string& path, std::vector<char>& sound, std::string& error) {
    if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0 || bigEndian(bytes, 4, 4) < 6 ||
        8 + uint64_t{bigEndian(bytes, 4, 4)} > bytes.size()) {
        error = path + " is not a Standard MIDI File";
        return false;
    }
    if (bytes.size() > INT_MAX) {
        error = path + " is too large for a MIDI file";
        return false;
    }
    if (const uint32_t format = bigEndian(bytes, 8, 2); format > 1) {
        error = path + " is a type " + std::to_string(format) +
                " MIDI file (independent sequences); velmo plays types 0 and 1";
        return false;
    }
    // The library reads only the 6-byte header and refuses (keeping memory) any other.
    if (const uint32_t header = bigEndian(bytes, 4, 4); header != 6) {
        error = path + " has a header of " + std::to_string(header) + " bytes; velmo reads the standard 6";
        return false;
    }
    if (bigEndian(bytes, 10, 2) == 0) {
        error = path + " holds no tracks";
        return false;
    }
    // The library cannot read SMPTE divisions (and keeps memory when it refuses one).
    if ((bigEndian(bytes, 12, 2) & 0x8000) != 0) {
        error = path + " counts time in SMPTE frames; velmo plays files that count in quarter notes";
        return false;
    }
    if (bigEndian(bytes, 12, 2) == 0) {
        error = path + " has no time division";
        return false;
    }
    size_t track = 0;
    sound.assign(bytes.begin(), bytes.begin() + 8 + bigEndian(bytes, 4, 4));
    for (size_t at = sound.size(); at + 8 <= bytes.size();) {
        const uint64_t length = bigEndian(bytes, at + 4, 4);
        const bool isTrack = std::memcmp(bytes.data() + at, "MTrk", 4) == 0;
        track += isTrack ? 1 : 0;
        if (at + 8 + length > bytes.size()) {
            error = path + " is cut short: " + (isTrack ? "track " + std::to_string(track) : std::string("a chunk")) +
                    " claims " + std::to_string(length) + " bytes and " + std::to_string(bytes.size() - at - 8) +
                    " are there";
            return false;
        }
        bool ends = true;
        if (isTrack) {
            const std::string why = checkTrack(
                {reinterpret_cast<const uint8_t*>(bytes.data()) + at + 8, static_cast<size_t>(length)}, ends);
            if (!why.empty()) {
                error = path + " is damaged: track " + std::to_string(track) + " has " + why;
                return false;
            }
        }
        const size_t start = sound.size();
        sound.insert(sound.end(), bytes.begin() + static_cast<long>(at),
                     bytes.begin() + static_cast<long>(at + 8 + length));
        if (!ends) {
            for (const char b : {'\0', '\xFF', '\x2F', '\0'}) sound.push_back(b);
            const uint64_t mended = length + 4;
            for (int i = 0; i < 4; ++i)
                sound[start + 4 + static_cast<size_t>(i)] = static_cast<char>(mended >> (24 - 8 * i));
        }
        at += 8 + length;
    }
    return true;
}

std::string withLibraryMessage(std::string text) {
    const std::vector<std::string> messages = takeLibraryMessages();
    return messages.empty() ? text : text + ": " + messages.front();
}

}  // namespace

FileEvent tempoEvent(uint32_t pulses, uint32_t microsecondsPerQuarter) {
    return {pulses,
            {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
             static_cast<uint8_t>(microsecondsPerQuarter >> 8), static_cast<uint8_t>(microsecondsPerQuarter)}};
}

TempoMap::TempoMap(const MidiFile& file) : file_(file) {
    for (const std::vector<FileEvent>& track : file.tracks)
        for (const FileEvent& e : track)
            if (isTempo(e.bytes))
                changes_.push_back({e.pulses, uint32_t{e.bytes[3]} << 16 | uint32_t{e.bytes[4]} << 8 | e.bytes[5], 0});
    std::stable_sort(changes_.begin(), changes_.end(),
                     [](const Change& a, const Change& b) { return a.pulses < b.pulses; });
    if (changes_.empty() || changes_.front().pulses != 0) changes_.insert(changes_.begin(), {0, kDefaultTempo, 0});
    // Time scaled by ppqn stays exact: at most 2^31 pulses of at most 2^24 us each.
    for (size_t i = 1; i < changes_.size(); ++i)
        changes_[i].scaledBefore =
            changes_[i - 1].scaledBefore +
            uint64_t{changes_[i].pulses - changes_[i - 1].pulses} * changes_[i - 1].microsecondsPerQuarter;
}

uint64_t TempoMap::microseconds(uint32_t pulses) const {
    if (file_.ppqn == 0) return 0;
    // The last change at or before `pulses` (at equal pulses the last one given).
    auto after = std::upper_bound(changes_.begin(), changes_.end(), pulses,
                                  [](uint32_t p, const Change& c) { return p < c.pulses; });
    const Change& c = *std::prev(after);
    return (c.scaledBefore + uint64_t{pulses - c.pulses} * c.microsecondsPerQuarter) / file_.ppqn;
}

bool midiFilesAvailable(std::string& error) { return smfLibrary(error) != nullptr; }

bool readMidiFile(const std::string& path, MidiFile& file, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return parseMidiFile(bytes, path, file, error);
}

bool parseMidiFile(std::span<const char> bytes, const std::string& path, MidiFile& file, std::string& error) {
    std::vector<char> sound;
    if (!checkChunks(bytes, path, sound, error)) return false;
    if (sound.size() > INT_MAX) {
        error = path + " is too large for a MIDI file";
        return false;
    }
    const SmfApi* api = smfLibrary(error);
    if (api == nullptr) return false;
    takeLibraryMessages();
    SmfHandle smf(*api, api->load_from_memory(sound.data(), static_cast<int>(sound.size())));
    if (smf.get() == nullptr) {
        error = withLibraryMessage(path + " is not a readable Standard MIDI File");
        return false;
    }
    const smf_t& s = *smf.get();
    file = MidiFile{};
    file.format = s.format;
    file.ppqn = static_cast<uint32_t>(std::max(s.ppqn, 1));
    for (int t = 1; t <= s.number_of_tracks; ++t) {
        const smf_track_t* track = api->get_track_by_number(smf.get(), t);
        if (track == nullptr) break;
        std::vector<FileEvent>& events = file.tracks.emplace_back();
        for (int n = 1; n <= track->number_of_events; ++n) {
            const smf_event_t* e = api->track_get_event_by_number(track, n);
            if (e == nullptr || e->midi_buffer_length <= 0 || isEndOfTrack(*e)) continue;
            events.push_back({static_cast<uint32_t>(std::max(e->time_pulses, 0)),
                              std::vector<uint8_t>(e->midi_buffer, e->midi_buffer + e->midi_buffer_length)});
        }
    }
    // The library reads on past what it cannot parse, dropping the rest of
    // the track; what it said is kept, so that the loss is not silent.
    file.warnings = takeLibraryMessages();
    return true;
}

bool writeMidiFile(const std::string& path, const MidiFile& file, std::string& error) {
    const SmfApi* api = smfLibrary(error);
    if (api == nullptr) return false;
    takeLibraryMessages();
    SmfHandle smf(*api, api->create());
    if (smf.get() == nullptr) {
        error = "the MIDI file library cannot make a file";
        return false;
    }
    if (api->set_format(smf.get(), file.format) != 0 || api->set_ppqn(smf.get(), static_cast<int>(file.ppqn)) != 0) {
        error = withLibraryMessage("the MIDI file library refuses type " + std::to_string(file.format) + " at " +
                                   std::to_string(file.ppqn) + " pulses per quarter note");
        return false;
    }
    for (const std::vector<FileEvent>& events : file.tracks) {
        smf_track_t* track = api->track_new();
        if (track == nullptr) {
            error = "the MIDI file library cannot make a track";
            return false;
        }
        api->add_track(smf.get(), track);  // owned by the file from here on
        uint32_t last = 0;
        for (const FileEvent& e : events) {
            std::vector<uint8_t> bytes = e.bytes;
            smf_event_t* event = api->event_new_from_pointer(bytes.data(), static_cast<int>(bytes.size()));
            if (event == nullptr) {
                error = withLibraryMessage("the MIDI file library refuses the event " + std::to_string(e.bytes.size()) +
                                           " bytes long at pulse " + std::to_string(e.pulses));
                return false;
            }
            last = std::max(last, e.pulses);
            api->track_add_event_pulses(track, event, static_cast<int>(e.pulses));
        }
        if (api->track_add_eot_pulses(track, static_cast<int>(last)) != 0) {
            error = withLibraryMessage("the MIDI file library cannot end a track");
            return false;
        }
    }
    const std::string partial = path + ".partial";
    if (api->save(smf.get(), partial.c_str()) != 0) {
        std::remove(partial.c_str());
        error = withLibraryMessage("cannot write " + path);
        return false;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        error = "cannot put " + path + " in place: " + std::strerror(errno);
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

std::vector<TimedEvent> mergedTimeline(const MidiFile& file) {
    const TempoMap tempo(file);
    std::vector<TimedEvent> merged;
    for (size_t t = 0; t < file.tracks.size(); ++t)
        for (const FileEvent& e : file.tracks[t])
            if (!e.bytes.empty() && e.bytes[0] >= 0x80 && (e.bytes[0] < 0xF0 || e.bytes[0] == 0xF0))
                merged.push_back({tempo.microseconds(e.pulses), static_cast<uint32_t>(t), e.bytes});
    // Tracks were appended in order, so a stable sort by time keeps track and file order at equal times.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.timeUs < b.timeUs; });
    return merged;
}

}  // namespace velmo::cli::midi
