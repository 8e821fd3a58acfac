// Reading and writing Standard MIDI Files; see midi_file.h.
#include "tools/velmo/midi/midi_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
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

uint32_t bigEndian(const std::vector<char>& b, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(b[at + i]);
    return value;
}

// The file's chunks, checked before the library sees them: it reads past
// the end of a chunk that claims more bytes than the file has.
bool checkChunks(const std::vector<char>& bytes, const std::string& path, std::string& error) {
    if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0 || bigEndian(bytes, 4, 4) < 6) {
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
    size_t track = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint64_t length = bigEndian(bytes, at + 4, 4);
        const bool isTrack = std::memcmp(bytes.data() + at, "MTrk", 4) == 0;
        track += isTrack ? 1 : 0;
        if (at + 8 + length > bytes.size()) {
            error = path + " is cut short: " + (isTrack ? "track " + std::to_string(track) : std::string("a chunk")) +
                    " claims " + std::to_string(length) + " bytes and " + std::to_string(bytes.size() - at - 8) +
                    " are there";
            return false;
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
        changes_[i].scaledBefore = changes_[i - 1].scaledBefore + uint64_t{changes_[i].pulses - changes_[i - 1].pulses} *
                                                                      changes_[i - 1].microsecondsPerQuarter;
}

uint64_t TempoMap::microseconds(uint32_t pulses) const {
    if (file_.ppqn == 0) {
        const uint64_t perSecond = uint64_t{file_.framesPerSecond} * file_.pulsesPerFrame;
        return perSecond == 0 ? 0 : uint64_t{pulses} * 1000000 / perSecond;
    }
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
    if (!checkChunks(bytes, path, error)) return false;
    const SmfApi* api = smfLibrary(error);
    if (api == nullptr) return false;
    takeLibraryMessages();
    SmfHandle smf(*api, api->load_from_memory(bytes.data(), static_cast<int>(bytes.size())));
    if (smf.get() == nullptr) {
        error = withLibraryMessage(path + " is not a readable Standard MIDI File");
        return false;
    }
    const smf_t& s = *smf.get();
    file = MidiFile{};
    file.format = s.format;
    file.ppqn = s.ppqn > 0 ? static_cast<uint32_t>(s.ppqn) : 0;
    file.framesPerSecond = static_cast<uint32_t>(s.frames_per_second < 0 ? -s.frames_per_second : s.frames_per_second);
    file.pulsesPerFrame = static_cast<uint32_t>(std::max(s.resolution, 0));
    if (file.ppqn == 0 && (file.framesPerSecond == 0 || file.pulsesPerFrame == 0)) {
        error = path + " has no time division";
        return false;
    }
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
                error = withLibraryMessage("the MIDI file library refuses the event " +
                                           std::to_string(e.bytes.size()) + " bytes long at pulse " +
                                           std::to_string(e.pulses));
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
