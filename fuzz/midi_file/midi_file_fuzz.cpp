// Fuzzes what `velmo midi play` does with a file it is given: the chunk
// check, the MIDI file library's parse and the merge into one timeline, and
// the same bytes through the message assembler as if a port had sent them.
// Nothing may crash or read out of bounds; a file that reads has events
// that are never empty, a timeline in time order holding only channel and
// system-exclusive messages, and a refusal always says why in one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tools/velmo/midi/midi_file.h"
#include "tools/velmo/midi/midi_messages.h"

namespace {

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo::cli::midi;
    const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
    MidiFile file;
    std::string error;
    if (parseMidiFile(bytes, "input.mid", file, error)) {
        for (const std::vector<FileEvent>& track : file.tracks)
            for (const FileEvent& e : track)
                if (e.bytes.empty()) failed("an empty event");
        const std::vector<TimedEvent> timeline = mergedTimeline(file);
        for (size_t i = 0; i < timeline.size(); ++i) {
            const uint8_t status = timeline[i].bytes.front();
            if (!isChannelStatus(status) && status != 0xF0) failed("a meta or system event in the timeline");
            if (i > 0 && timeline[i].timeUs < timeline[i - 1].timeUs) failed("the timeline goes back in time");
        }
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        failed("a refusal that is not one line");
    }

    Assembler assembler;
    std::vector<Message> messages;
    assembler.feed(std::span(data, size), 0, messages);
    for (const Message& m : messages) {
        if (m.bytes.empty() || m.bytes.front() < 0x80) failed("a message without its status");
        if (!m.cutShort && m.bytes.front() == 0xF0 && m.bytes.back() != 0xF7) failed("a whole SysEx without F7");
        (void)describe(m);
    }
    return 0;
}
