// The midi commands; see midi_commands.h.
#include "tools/velmo/midi/midi_commands.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "tools/velmo/audio_commands.h"
#include "tools/velmo/midi/midi_endpoint.h"
#include "tools/velmo/midi/midi_file.h"
#include "tools/velmo/midi/midi_messages.h"
#include "tools/velmo/progress_bar.h"
#include "tools/velmo/session.h"
#include "tools/velmo/stream_failures.h"
#include "tools/velmo/stream_progress.h"

namespace velmo::cli::midi {

namespace {

// One wait on the endpoint: Ctrl-C is looked at between two.
constexpr uint32_t kWaitMs = 200;
// A port that takes nothing this long has stopped.
constexpr uint32_t kStallMs = 5000;
// A MIDI 1.0 port carries a byte in 320 microseconds (31250 baud, 10 bits a byte).
constexpr uint64_t kWireUsPerByte = 320;
// Ports are cable numbers, 0 to 15 in a USB-MIDI packet.
constexpr uint32_t kMaxPorts = 16;

// Passes whole milliseconds on and drops the rest: 1,234,567 us goes in as 1234.
std::string clockUs(uint64_t us) { return clockText(us / 1000, 1000); }

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Turns an endpoint status into an exit code and a message: a missing host or device is
// kExitUnreachable, a failure on a device that was there is kExitFailed. `doing` has to read well
// in "... failed" and in "while ...", as "sending" does.
Failure explain(Environment& env, NTSTATUS status, const std::string& doing) {
    switch (status) {
        case STATUS_NOT_SUPPORTED: return {kExitUnreachable, "the velmowdm host does not serve MIDI ports to programs"};
        case STATUS_DEVICE_NOT_CONNECTED:
            return {kExitUnreachable, "the velmowdm host cannot be reached (" + env.hostLocation() + ")"};
        case STATUS_NO_SUCH_DEVICE: return {kExitUnreachable, "no device with MIDI ports is plugged in"};
        case STATUS_UNSUCCESSFUL: return {kExitFailed, doing + ": the port is in use by another program"};
        case STATUS_DEVICE_REMOVED: return {kExitFailed, "the device went away while " + doing};
        default: return {kExitFailed, doing + " failed (" + km::statusName(status) + ")"};
    }
}

int failWith(Environment& env, const std::string& verb, const Failure& failure) {
    return fail(env, failure.code, "midi " + verb + ": " + failure.message);
}

std::optional<uint32_t> parsePort(std::string_view text) {
    uint32_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be the number: "3x", "-1", an empty text and "16" are all turned down.
    if (ec != std::errc() || end != text.data() + text.size() || port >= kMaxPorts) return std::nullopt;
    return port;
}

std::string portList(const std::vector<PortInfo>& ports) {
    std::string list;
    for (const PortInfo& p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p.index);
    return list;
}

// The ports a command uses: the one --port names, else the first (or, with
// `allByDefault`, every one) that sends (`output`) or receives.
int choosePorts(Environment& env, MidiEndpoint& endpoint, const Command& command, const std::string& verb, bool output,
                bool allByDefault, std::vector<uint32_t>& chosen) {
    const char* direction = output ? "output" : "input";
    // Parsed before the endpoint is asked for anything, so that a malformed --port is a usage
    // error even with no device present.
    std::optional<uint32_t> wanted;
    if (const std::optional<std::string>& given = command.option(Option::Port)) {
        wanted = parsePort(*given);
        if (!wanted)
            return fail(env, kExitUsage,
                        "midi " + verb + ": --port takes a port number, 0 to 15, not '" + *given + "'");
    }
    std::vector<PortInfo> all;
    if (const NTSTATUS status = endpoint.ports(all); !NT_SUCCESS(status))
        return failWith(env, verb, explain(env, status, "listing the MIDI ports"));
    // Only ports of the wanted direction count from here on, so the first one, the known ones and
    // the list in the message all leave out the others.
    std::vector<PortInfo> usable;
    for (const PortInfo& p : all)
        if (output ? p.output : p.input) usable.push_back(p);
    if (usable.empty()) return fail(env, kExitUnreachable, "midi " + verb + ": the device has no MIDI " + direction);
    // On kExitOk the list holds at least one port, which lets callers that want a single one use
    // its first entry unchecked.
    chosen.clear();
    if (wanted) {
        const bool known =
            std::any_of(usable.begin(), usable.end(), [&](const PortInfo& p) { return p.index == *wanted; });
        if (!known)
            return fail(env, kExitUsage,
                        "midi " + verb + ": the device has no MIDI " + direction + " " + std::to_string(*wanted) +
                            " (its " + direction + "s: " + portList(usable) + "; see 'velmo midi ports')");
        chosen.push_back(*wanted);
    } else if (allByDefault) {
        for (const PortInfo& p : usable) chosen.push_back(p.index);
    } else {
        chosen.push_back(usable.front().index);
    }
    return kExitOk;
}

// Closes the output on whichever return path a command takes. It is made only after openOutput()
// has succeeded, because the destructor closes without asking whether anything is open.
class OpenOutput {
public:
    explicit OpenOutput(MidiEndpoint& endpoint) : endpoint_(endpoint) {}
    ~OpenOutput() { endpoint_.closeOutput(); }
    OpenOutput(const OpenOutput&) = delete;
    OpenOutput& operator=(const OpenOutput&) = delete;

private:
    MidiEndpoint& endpoint_;
};

// The same guard for the capture side; it, too, is made only after the open has succeeded.
class OpenCapture {
public:
    explicit OpenCapture(MidiEndpoint& endpoint) : endpoint_(endpoint) {}
    ~OpenCapture() { endpoint_.closeCapture(); }
    OpenCapture(const OpenCapture&) = delete;
    OpenCapture& operator=(const OpenCapture&) = delete;

private:
    MidiEndpoint& endpoint_;
};

// Sends messages out of the open output, a long SysEx in pieces the
// endpoint takes, waiting for room in bounded steps.
class Sender {
public:
    Sender(Environment& env, MidiEndpoint& endpoint) : env_(env), endpoint_(endpoint) {}

    // Stopped means that Ctrl-C came while waiting, not that the port failed; failure() is filled
    // in only for Failed.
    enum class Result { Sent, Stopped, Failed };

    // All pieces of a message carry the same time. Ctrl-C is heeded only while the first piece is
    // still waiting; after that the message is sent to its end, unless the port fails or stalls.
    Result send(uint64_t timeUs, std::span<const uint8_t> bytes) {
        // At least 1, since a piece of 0 bytes would leave the loop below without progress.
        const size_t piece = std::max<uint32_t>(endpoint_.maxSendBytes(), 1);
        for (size_t at = 0; at < bytes.size();) {
            const std::span<const uint8_t> part = bytes.subspan(at, std::min(piece, bytes.size() - at));
            // Taken anew for each piece, so the 5 s limit applies to a port that takes nothing at
            // all, not to the length of a long SysEx.
            const uint64_t waitingSince = env_.nowMs();
            for (;;) {
                const NTSTATUS status = endpoint_.send(timeUs, part, kWaitMs);
                if (status == STATUS_SUCCESS) break;
                // A timeout only means that there was no room within 200 ms; any other status ends
                // the send.
                if (status != STATUS_TIMEOUT) {
                    failure_ = explain(env_, status, "sending");
                    return Result::Failed;
                }
                // A message once begun is finished: a SysEx cut off would swallow what follows.
                if (at == 0 && env_.interrupted()) return Result::Stopped;
                if (env_.nowMs() - waitingSince >= kStallMs) {
                    failure_ = {kExitFailed, "the MIDI port took nothing for " + std::to_string(kStallMs / 1000) +
                                                 " s: is the device running?"};
                    return Result::Failed;
                }
            }
            at += part.size();
            // Counts what the endpoint took, also from a message that fails later; drain() works
            // out its time limit from this.
            bytesSent_ += part.size();
        }
        return Result::Sent;
    }

    // Waits until what was sent has left the port, up to a bound from its wire time past `lastUs`.
    Result drain(uint64_t lastUs, bool stopOnInterrupt) {
        const uint64_t now = endpoint_.nowUs();
        const uint64_t aheadUs = lastUs > now ? lastUs - now : 0;
        // The time until the last message is due, plus the wire time of all bytes sent so far,
        // plus the stall allowance. For 1000 bytes due 2 s ahead: (2,000,000 + 320,000) / 1000 +
        // 5000 = 7320 ms. Bytes that have already gone out count too, so the limit errs on the
        // long side.
        const uint64_t limitMs = (aheadUs + bytesSent_ * kWireUsPerByte) / 1000 + kStallMs;
        const uint64_t deadline = env_.nowMs() + limitMs;
        for (;;) {
            const NTSTATUS status = endpoint_.drain(kWaitMs);
            if (status == STATUS_SUCCESS) return Result::Sent;
            if (status != STATUS_TIMEOUT) {
                failure_ = explain(env_, status, "sending");
                return Result::Failed;
            }
            // A caller that still has notes to end passes false, since the interrupt it is
            // reacting to would end this wait at once.
            if (stopOnInterrupt && env_.interrupted()) return Result::Stopped;
            if (env_.nowMs() >= deadline) {
                failure_ = {kExitFailed,
                            "the MIDI port did not send everything within " + std::to_string(limitMs / 1000) + " s"};
                return Result::Failed;
            }
        }
    }

    const Failure& failure() const { return failure_; }
    uint64_t bytesSent() const { return bytesSent_; }

private:
    Environment& env_;
    MidiEndpoint& endpoint_;
    Failure failure_;
    uint64_t bytesSent_ = 0;
};

std::string kindsText(const std::vector<Message>& messages) {
    constexpr size_t kNamed = 4;
    // Up to four messages are named by kind, separated by commas; five or more are only counted.
    if (messages.size() > kNamed) return plural(messages.size(), "message", "messages");
    std::string text;
    for (const Message& m : messages) text += (text.empty() ? "" : ", ") + std::string(kindName(m.kind()));
    return text;
}

// Notes a file left on, so that a stopped play can end them.
class SoundingNotes {
public:
    // Fed with messages that have been sent, in their order. Note messages have three bytes, so
    // anything shorter is passed over, and the upper half of the status byte picks out note off
    // (0x80) and note on (0x90).
    void saw(std::span<const uint8_t> m) {
        if (m.size() < 3) return;
        const uint8_t kind = m[0] & 0xF0;
        if (kind != 0x80 && kind != 0x90) return;
        // One bit for each channel and note: note 60 with status 0x91 is bit 1 * 128 + 60 = 188. A
        // note on with velocity 0 counts as a note off, as MIDI defines it.
        on_.set(size_t{m[0] & 0x0Fu} * 128 + m[1], kind == 0x90 && m[2] != 0);
    }
    // Note off (velocity 64) for each note still on.
    std::vector<std::vector<uint8_t>> offs() const {
        // Turns the bit number back into a message: bit 188 gives status 0x80 | 1 = 0x81 and note
        // 188 % 128 = 60.
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < on_.size(); ++i)
            if (on_.test(i)) out.push_back({static_cast<uint8_t>(0x80 | i / 128), static_cast<uint8_t>(i % 128), 64});
        return out;
    }

private:
    std::bitset<16 * 128> on_;
};

}  // namespace

int runPorts(Environment& env, const Command&) {
    MidiEndpoint& endpoint = *midiEndpoint();
    std::vector<PortInfo> ports;
    if (const NTSTATUS status = endpoint.ports(ports); !NT_SUCCESS(status))
        return failWith(env, "ports", explain(env, status, "listing the MIDI ports"));
    // For a plain listing, having no ports is an answer and not a failure; the commands that need
    // a port report it as an error through choosePorts().
    if (ports.empty()) {
        env.out() << "the device has no MIDI ports\n";
        return kExitOk;
    }
    env.out() << "port  out  in   name\n";
    for (const PortInfo& p : ports) {
        char line[32];
        // Only the columns of limited width go through the buffer; the name can have any length
        // and is written straight to the stream.
        std::snprintf(line, sizeof line, "%4u  %-3s  %-3s  ", p.index, p.output ? "yes" : "no", p.input ? "yes" : "no");
        env.out() << line << p.name << "\n";
    }
    return kExitOk;
}

int runSend(Environment& env, const Command& command) {
    std::string error;
    // The arguments are parsed and split into whole messages before the endpoint is used, so a
    // mistake in the last byte keeps the first message from going out too.
    const std::optional<std::vector<uint8_t>> bytes = parseHexBytes(command.arguments, error);
    if (!bytes) return fail(env, kExitUsage, "midi send: " + error);
    const std::optional<std::vector<Message>> messages = wholeMessages(*bytes, error);
    if (!messages) return fail(env, kExitUsage, "midi send: " + error + "; nothing sent");

    MidiEndpoint& endpoint = *midiEndpoint();
    std::vector<uint32_t> port;
    if (const int chosen = choosePorts(env, endpoint, command, "send", true, false, port); chosen != kExitOk)
        return chosen;
    if (const NTSTATUS status = endpoint.openOutput(port[0]); !NT_SUCCESS(status))
        return failWith(env, "send", explain(env, status, "opening MIDI output " + std::to_string(port[0])));
    OpenOutput open(endpoint);
    Sender sender(env, endpoint);
    // All messages get this one time, so they are due at once and go out in the order given.
    const uint64_t now = endpoint.nowUs();
    for (const Message& m : *messages)
        if (sender.send(now, m.bytes) != Sender::Result::Sent) return failWith(env, "send", sender.failure());
    // The success line is printed only after the port has sent everything, not when the messages
    // are merely queued.
    if (sender.drain(now, false) != Sender::Result::Sent) return failWith(env, "send", sender.failure());
    env.out() << "sent " << plural(bytes->size(), "byte", "bytes") << " (" << kindsText(*messages)
              << ") out of MIDI output " << port[0] << "\n";
    return kExitOk;
}

int runPlay(Environment& env, const Command& command) {
    const std::string& path = *command.argument;
    MidiFile file;
    std::string error;
    if (!readMidiFile(path, file, error)) return fail(env, kExitUsage, "midi play: " + error);
    // The tracks of the file become one list in time order, with times in microseconds from the
    // start; everything below works on this list alone.
    const std::vector<TimedEvent> timeline = mergedTimeline(file);
    if (timeline.empty()) return fail(env, kExitUsage, "midi play: " + path + " holds no MIDI messages");
    // A damaged file is still played as far as it could be read; only the first warning is shown.
    if (!file.warnings.empty())
        env.err() << "midi play: warning: " << path << " is damaged (" << file.warnings.front()
                  << "): playing what could be read\n";

    MidiEndpoint& endpoint = *midiEndpoint();
    std::vector<uint32_t> port;
    if (const int chosen = choosePorts(env, endpoint, command, "play", true, false, port); chosen != kExitOk)
        return chosen;
    if (const NTSTATUS status = endpoint.openOutput(port[0]); !NT_SUCCESS(status))
        return failWith(env, "play", explain(env, status, "opening MIDI output " + std::to_string(port[0])));
    OpenOutput open(endpoint);
    // From here on Ctrl-C only sets a flag, so that the command can end the sounding notes before
    // it returns. Until now it ended the program as usual, with nothing sent yet.
    env.catchInterrupts();

    Sender sender(env, endpoint);
    SoundingNotes notes;
    LiveLine line(env.err(), env.errIsTerminal());
    // The list is in time order and was found not empty above, so its last entry gives the length.
    const uint64_t lengthUs = timeline.back().timeUs;
    // The start lies a little in the future, which gives the first messages time to reach the port
    // before they are due.
    const uint64_t startUs = endpoint.nowUs() + kPlayLeadUs;
    const std::string total = " / " + clockUs(lengthUs) + "  ";
    const auto showProgress = [&](size_t done) {
        const uint64_t now = endpoint.nowUs();
        // Held between 0 and the length of the file: during the lead-in the clock shows 0, and
        // while the port drains it does not run past the end.
        const uint64_t at = std::min(now > startUs ? now - startUs : 0, lengthUs);
        line.show("midi play " + clockUs(at) + total + std::to_string(done) + "/" + std::to_string(timeline.size()) +
                  " messages");
    };

    size_t sent = 0;
    bool stopped = false;
    uint64_t stoppedAtUs = 0;  // where in the file Ctrl-C came
    const auto position = [&] {
        const uint64_t now = endpoint.nowUs();
        return std::min(now > startUs ? now - startUs : 0, lengthUs);
    };
    for (const TimedEvent& event : timeline) {
        // File times count from 0 and the port wants its own clock, so the start is added. Since
        // startUs is fixed, delays in this loop do not add up from message to message.
        const uint64_t dueUs = startUs + event.timeUs;
        // Queue no further ahead of the port than kPlayAheadUs.
        while (!stopped && dueUs > endpoint.nowUs() + kPlayAheadUs) {
            // The wait goes in sleeps of at most 50 ms, so that the progress line moves and Ctrl-C
            // is noticed soon even in a long rest.
            showProgress(sent);
            if (env.interrupted())
                stopped = true;
            else
                env.sleepMs(static_cast<uint32_t>(
                    std::min<uint64_t>((dueUs - endpoint.nowUs() - kPlayAheadUs) / 1000 + 1, 50)));
        }
        // Asked again here because messages close together need no wait, and the loop above then
        // does not look at the flag.
        if (stopped || env.interrupted()) {
            stopped = true;
            break;
        }
        const Sender::Result result = sender.send(dueUs, event.bytes);
        if (result == Sender::Result::Failed) return failWith(env, "play", sender.failure());
        if (result == Sender::Result::Stopped) {
            stopped = true;
            break;
        }
        // Noted only once the message has been sent, so that a stopped play ends just those notes
        // which the port was really given.
        notes.saw(event.bytes);
        ++sent;
    }
    if (!stopped) {
        showProgress(sent);
        // Everything is queued but not yet played. Ctrl-C still works during this last stretch and
        // leads to the same ending as one in the loop.
        const Sender::Result drained = sender.drain(startUs + lengthUs, true);
        if (drained == Sender::Result::Failed) return failWith(env, "play", sender.failure());
        stopped = drained == Sender::Result::Stopped;
    }
    size_t ended = 0;
    if (stopped) {
        // Read before the waits below, during which the clock runs on; the final line should name
        // the moment of the stop.
        stoppedAtUs = position();
        // What is queued still plays: the notes it leaves on are ended after it.
        if (sender.drain(endpoint.nowUs() + kPlayAheadUs, false) == Sender::Result::Failed)
            return failWith(env, "play", sender.failure());
        // Built from the messages sent so far: a note whose note off is already queued is not
        // ended a second time.
        for (const std::vector<uint8_t>& off : notes.offs()) {
            if (sender.send(endpoint.nowUs(), off) == Sender::Result::Failed)
                return failWith(env, "play", sender.failure());
            ++ended;
        }
        if (ended > 0 && sender.drain(endpoint.nowUs(), false) == Sender::Result::Failed)
            return failWith(env, "play", sender.failure());
    }
    showProgress(sent);
    line.finish();
    const std::string what = plural(sent, "message", "messages") + " (" + plural(sender.bytesSent(), "byte", "bytes") +
                             ") of " + path + " out of MIDI output " + std::to_string(port[0]);
    if (stopped) {
        env.out() << "stopped early at " << clockUs(stoppedAtUs) << " of " << clockUs(lengthUs) << ": played " << what
                  << (ended > 0 ? "; ended " + plural(ended, "note", "notes") + " left on" : "") << "\n";
    } else {
        env.out() << "played " << what << ", " << clockUs(lengthUs) << "\n";
    }
    // Stopping with Ctrl-C is a normal way to end, so it returns success as well.
    return kExitOk;
}

namespace {

// What record keeps of what arrives, and what it leaves out.
class Recording {
public:
    explicit Recording(uint64_t startUs) : startUs_(startUs) {}

    void add(Message&& m) {
        const uint8_t status = m.bytes.front();
        // Kept are channel messages and system-exclusive ones, which begin with F0. The rest is
        // only counted, for the note at the end of the recording.
        if (!isChannelStatus(status) && status != 0xF0) {
            ++leftOut_;  // real-time and system-common messages have no place in a file's track
            return;
        }
        if (m.cutShort) {
            m.bytes.push_back(0xF7);  // closed, so that the file stays readable
            ++closed_;
        }
        // Counted after a closing F7 may have been added, so the total matches what goes into the
        // file.
        bytes_ += m.bytes.size();
        messages_.push_back(std::move(m));
    }

    MidiFile file() const {
        MidiFile f;
        // Format 0 is a file with a single track, which is all that one input needs.
        f.format = 0;
        f.ppqn = kRecordPpqn;
        std::vector<FileEvent>& track = f.tracks.emplace_back();
        // Stands first, at pulse 0, because it sets how long a pulse lasts for all events after
        // it.
        track.push_back(tempoEvent(0, kRecordTempo));
        // Sorting pointers leaves the messages where they are. The sort is stable, so messages
        // with the same time keep the order in which they arrived.
        std::vector<const Message*> ordered;
        for (const Message& m : messages_) ordered.push_back(&m);
        // A real-time byte completes before the SysEx it came in; the file goes by start times.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Message* a, const Message* b) { return a->timeUs < b->timeUs; });
        for (const Message* m : ordered) {
            // A message stamped before the start is put at 0; the unsigned subtraction would
            // otherwise give a huge time.
            const uint64_t since = m->timeUs > startUs_ ? m->timeUs - startUs_ : 0;
            // Adding half a pulse before the division rounds to the nearest pulse instead of down.
            // The result counts from the start of the recording, not from the previous event.
            track.push_back(
                {static_cast<uint32_t>((since + kMicrosecondsPerPulse / 2) / kMicrosecondsPerPulse), m->bytes});
        }
        return f;
    }

    size_t messages() const { return messages_.size(); }
    uint64_t bytes() const { return bytes_; }
    uint64_t leftOut() const { return leftOut_; }
    uint64_t closed() const { return closed_; }

private:
    uint64_t startUs_;
    std::vector<Message> messages_;
    uint64_t bytes_ = 0;
    uint64_t leftOut_ = 0;
    uint64_t closed_ = 0;
};

// A file's pulses are 32-bit: record stops before they run out.
constexpr uint64_t kLongestRecordingUs = uint64_t{INT32_MAX} * kMicrosecondsPerPulse;

}  // namespace

int runRecord(Environment& env, const Command& command) {
    const std::string& path = *command.argument;
    // Without --seconds this stays empty, and the recording runs until Ctrl-C, a lost input or the
    // longest time that a file can hold.
    std::optional<double> seconds;
    if (const std::optional<std::string>& given = command.option(Option::Seconds)) {
        seconds = parseSeconds(*given);
        if (!seconds)
            return fail(env, kExitUsage,
                        "midi record: --seconds takes a length above 0, at most a day, not '" + *given + "'");
    }
    {
        // The file's place is checked before the port is opened.
        const std::string probe = path + ".partial";
        // Tried under a neighbouring name, so that an earlier recording at the path itself is left
        // alone until the new one is written.
        std::ofstream place(probe, std::ios::binary);
        if (!place) return fail(env, kExitUsage, "midi record: cannot write " + path + ": " + std::strerror(errno));
        place.close();
        std::remove(probe.c_str());
    }
    std::string error;
    // Asked before recording starts: finding out only afterwards that no file can be written would
    // lose everything that was played.
    if (!midiFilesAvailable(error)) return fail(env, kExitFailed, "midi record: " + error);

    MidiEndpoint& endpoint = *midiEndpoint();
    std::vector<uint32_t> port;
    if (const int chosen = choosePorts(env, endpoint, command, "record", false, false, port); chosen != kExitOk)
        return chosen;
    if (const NTSTATUS status = endpoint.openCapture(port); !NT_SUCCESS(status))
        return failWith(env, "record", explain(env, status, "opening MIDI input " + std::to_string(port[0])));
    OpenCapture open(endpoint);
    env.catchInterrupts();

    const uint64_t startUs = endpoint.nowUs();
    // Adding 0.5 rounds to the nearest microsecond, so that a product just below a whole number is
    // not cut down by one.
    const uint64_t lengthUs = seconds ? static_cast<uint64_t>(*seconds * 1e6 + 0.5) : kLongestRecordingUs;
    const uint64_t endUs = startUs + lengthUs;
    Recording recording(startUs);
    // Lives as long as the recording, since a message may begin in one chunk and end in a later
    // one.
    Assembler assembler;
    std::vector<ReceivedBytes> chunks;
    std::vector<Message> messages;
    LiveLine line(env.err(), env.errIsTerminal());
    const std::string total = seconds ? " / " + clockUs(lengthUs) : "";
    // A failing input is remembered and not returned at once, so that what was recorded before it
    // still reaches the file.
    std::optional<Failure> lost;
    bool stopped = false;
    uint64_t now = startUs;
    while (now < endUs) {
        if (env.interrupted()) {
            stopped = true;
            break;
        }
        chunks.clear();
        // Comes back after at most 200 ms even when nothing is played, so the end time and Ctrl-C
        // are looked at several times a second.
        const NTSTATUS status = endpoint.receive(chunks, kWaitMs);
        // Read after the wait, so a pass that crosses the end time still handles its chunks before
        // the loop stops.
        now = endpoint.nowUs();
        if (!NT_SUCCESS(status)) {
            // If Ctrl-C has come as well, the failed wait counts as a stop by the user and not as
            // a lost input.
            if (!env.interrupted())
                lost = explain(env, status, "recording");
            else
                stopped = true;
            break;
        }
        for (const ReceivedBytes& chunk : chunks) {
            // The last wait can run past the end of the recording; chunks stamped at or after the
            // end are not taken.
            if (chunk.timeUs >= endUs) break;
            messages.clear();
            assembler.feed(chunk.bytes, chunk.timeUs, messages);
            for (Message& m : messages) recording.add(std::move(m));
        }
        line.show("midi record " + clockUs(std::min(now, endUs) - startUs) + total + "  " +
                  plural(recording.messages(), "message", "messages"));
    }
    line.finish();
    // A recording of 10 s whose last wait ended at 10.15 s is reported as 10 s.
    const uint64_t recordedUs = std::min(now, endUs) - startUs;
    // Bytes of a message that had not ended when recording stopped are still in the assembler;
    // they do not go into the file, and the note below says so.
    const uint64_t unfinished = assembler.pending().empty() ? 0 : 1;
    const uint64_t dropped = endpoint.droppedPackets();
    // Reached on all three ways out of the loop, so a stopped or interrupted recording is saved
    // like a complete one, even if it holds no messages.
    if (!writeMidiFile(path, recording.file(), error)) return fail(env, kExitFailed, "midi record: " + error);

    const std::string what = plural(recording.messages(), "message", "messages") + " (" +
                             plural(recording.bytes(), "byte", "bytes") + ") from MIDI input " +
                             std::to_string(port[0]) + " into " + path;
    if (lost) {
        env.out() << "recorded " << what << " before the input was lost at " << clockUs(recordedUs) << "\n";
    } else if (stopped) {
        env.out() << "stopped early at " << clockUs(recordedUs) << (seconds ? " of " + clockUs(lengthUs) : "")
                  << ": recorded " << what << "\n";
    } else {
        env.out() << "recorded " << what << ", " << clockUs(recordedUs) << "\n";
    }
    if (recording.leftOut() > 0)
        env.err() << "midi record: left out "
                  << plural(recording.leftOut(), "real-time or system-common message",
                            "real-time and system-common messages")
                  << ", which a Standard MIDI File does not hold\n";
    if (recording.closed() > 0)
        env.err() << "midi record: "
                  << plural(recording.closed(), "system-exclusive message", "system-exclusive messages")
                  << " cut short by another status byte " << (recording.closed() == 1 ? "was" : "were")
                  << " closed with F7\n";
    if (unfinished > 0) env.err() << "midi record: left out the message still arriving at the end\n";
    if (dropped > 0)
        env.err() << "midi record: warning: the capture queue dropped " << plural(dropped, "packet", "packets")
                  << ", full: messages may be missing or broken\n";
    // The file has been written and reported by now, but the exit code still tells a script that
    // the recording is not complete.
    if (lost) return failWith(env, "record", *lost);
    return kExitOk;
}

int runMonitor(Environment& env, const Command& command) {
    std::optional<double> seconds;
    if (const std::optional<std::string>& given = command.option(Option::Seconds)) {
        seconds = parseSeconds(*given);
        if (!seconds)
            return fail(env, kExitUsage,
                        "midi monitor: --seconds takes a length above 0, at most a day, not '" + *given + "'");
    }
    MidiEndpoint& endpoint = *midiEndpoint();
    std::vector<uint32_t> ports;
    // Unlike the other commands, this one listens to all inputs when no --port is given.
    if (const int chosen = choosePorts(env, endpoint, command, "monitor", false, true, ports); chosen != kExitOk)
        return chosen;
    if (const NTSTATUS status = endpoint.openCapture(ports); !NT_SUCCESS(status))
        return failWith(env, "monitor", explain(env, status, "opening MIDI input"));
    OpenCapture open(endpoint);
    env.catchInterrupts();

    std::string list;
    for (const uint32_t p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
    env.out() << "Waiting for data at MIDI input" << (ports.size() == 1 ? " " : "s ") << list
              << ". Press Ctrl+C to end.\n"
              << "    Time (s)  Port  Event                  Ch  Data\n"
              << std::flush;
    const uint64_t startUs = endpoint.nowUs();
    // Without --seconds the end lies at the largest value the clock can hold, so the same
    // comparisons work for both cases.
    const uint64_t endUs = seconds ? startUs + static_cast<uint64_t>(*seconds * 1e6 + 0.5) : UINT64_MAX;
    // One for each possible port: bytes from different ports arrive mixed, and a single assembler
    // would join parts of unrelated messages.
    std::vector<Assembler> assemblers(kMaxPorts);
    std::vector<ReceivedBytes> chunks;
    std::vector<Message> messages;
    uint64_t shown = 0;
    uint64_t dropped = 0;
    while (endpoint.nowUs() < endUs && !env.interrupted()) {
        chunks.clear();
        const NTSTATUS status = endpoint.receive(chunks, kWaitMs);
        if (!NT_SUCCESS(status)) {
            // A wait that fails once Ctrl-C has come leads to the normal ending with its summary.
            if (env.interrupted()) break;
            return failWith(env, "monitor", explain(env, status, "monitoring"));
        }
        for (const ReceivedBytes& chunk : chunks) {
            if (chunk.timeUs >= endUs) break;
            messages.clear();
            // The remainder keeps the index within the 16 assemblers whatever port number arrives.
            assemblers[chunk.port % kMaxPorts].feed(chunk.bytes, chunk.timeUs, messages);
            for (const Message& m : messages) {
                char head[40];
                // A message stamped before the start is shown at 0, not at the huge value of an
                // unsigned underflow.
                const uint64_t at = m.timeUs > startUs ? m.timeUs - startUs : 0;
                // Seconds and microseconds are printed as two whole numbers, the second padded
                // with zeros: 1,034,567 us becomes 1.034567.
                std::snprintf(head, sizeof head, "%5llu.%06llu  %4u  ", static_cast<unsigned long long>(at / 1000000),
                              static_cast<unsigned long long>(at % 1000000), chunk.port);
                env.out() << head << describe(m) << "\n";
                ++shown;
            }
        }
        // The endpoint's count is a running total, so only its growth is reported: after 3 and
        // then 5, the second line says 2 packets, 5 since the start.
        if (const uint64_t now = endpoint.droppedPackets(); now > dropped) {
            env.out() << "-- the capture queue dropped " << plural(now - dropped, "packet", "packets") << ", full ("
                      << now << " since the start)\n";
            dropped = now;
        }
        // Once for each wait, so that messages show up promptly in a pipe or a file too, without a
        // flush for each line.
        env.out() << std::flush;
    }
    const uint64_t ranUs = std::min(endpoint.nowUs(), endUs) - startUs;
    // The summary goes to the error stream, so that redirected output holds the listing without
    // it.
    env.err() << "monitored " << plural(shown, "message", "messages") << " in " << clockUs(ranUs)
              << (dropped > 0 ? "; the capture queue dropped " + plural(dropped, "packet", "packets") : "") << "\n";
    return kExitOk;
}

}  // namespace velmo::cli::midi
