// Random MIDI streams, their messages and the round-trip comparison; see midi_streams.h.
#include "tests/support/midi_streams.h"

#include <cstdio>
#include <random>

namespace velmo::testing {

namespace {

// How many data bytes follow a status byte. The high nibble decides for channel messages: 0x93
// gives 9 and so two bytes, 0xC5 gives 0xC and so one. 0xF0 and 0xF7 fall to the default of 0, as
// a system-exclusive message has no fixed length.
size_t dataBytesOf(uint8_t status) {
    if (status < 0xF0) {
        const uint8_t kind = status >> 4;
        return (kind == 0xC || kind == 0xD) ? 1 : 2;
    }
    switch (status) {
        case 0xF1:
        case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}

// Appends messages to out_ while running_ follows the status a receiver would hold at that point,
// 0 for none. That is what lets runningStatus() leave out a status byte and still produce a
// well-formed stream.
class Generator {
public:
    Generator(uint32_t seed, size_t maxSysEx) : random_(seed), maxSysEx_(maxSysEx) {}

    MidiBytes run(size_t messages) {
        for (size_t m = 0; m < messages; ++m) one();
        return out_;
    }

private:
    // Uniform in 0 to n - 1; n must be at least 1, since n - 1 would wrap at 0.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    uint8_t data() { return uint8_t(below(0x80)); }
    uint8_t realTime() {
        static constexpr uint8_t kRealTime[] = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
        return kRealTime[below(8)];
    }
    // Now and then a real-time byte between the bytes of a message.
    void maybeRealTime() {
        if (below(8) == 0) out_.push_back(realTime());
    }

    void one() {
        // Ten equal draws set the mix: four in ten are channel messages, one each running status,
        // system common and real time, and the remaining three system exclusive.
        switch (below(10)) {
            case 0:
            case 1:
            case 2:
            case 3: channel(); break;
            case 4: runningStatus(); break;
            case 5: common(); break;
            case 6: out_.push_back(realTime()); break;
            default: sysEx(); break;
        }
    }

    void channel() {
        // below(0x70) ends at 0x6F, so the status lies in 0x80 to 0xEF, which covers every channel
        // message kind on all sixteen channels.
        const uint8_t status = uint8_t(0x80 + below(0x70));
        out_.push_back(status);
        running_ = status;
        for (size_t k = dataBytesOf(status); k > 0; --k) {
            maybeRealTime();
            out_.push_back(data());
        }
    }

    // More data bytes under the last channel status, when nothing else came between.
    void runningStatus() {
        // With no status in force, bare data bytes would belong to no message, so a full channel
        // message is sent instead.
        if (!running_) return channel();
        for (size_t k = dataBytesOf(running_); k > 0; --k) {
            maybeRealTime();
            out_.push_back(data());
        }
    }

    void common() {
        static constexpr uint8_t kCommon[] = {0xF1, 0xF2, 0xF3, 0xF6};
        const uint8_t status = kCommon[below(4)];
        out_.push_back(status);
        for (size_t k = dataBytesOf(status); k > 0; --k) {
            maybeRealTime();
            out_.push_back(data());
        }
        running_ = 0;  // MIDI 1.0: system common ends running status
    }

    void sysEx() {
        out_.push_back(0xF0);
        // The + 1 makes maxSysEx_ itself reachable; a length of 0 gives an exclusive message with
        // no data.
        const size_t length = below(uint32_t(maxSysEx_) + 1);
        for (size_t k = 0; k < length; ++k) {
            maybeRealTime();
            out_.push_back(data());
        }
        // Mostly ended by 0xF7; sometimes by the next message's status.
        if (below(6) != 0)
            out_.push_back(0xF7);
        else
            channel();
        // channel() ends on a data byte below 0x80, so a last byte of 0xF7 means the exclusive
        // message was closed normally and no status is in force. Otherwise running_ keeps the
        // status channel() has just set.
        running_ = out_.back() == 0xF7 ? 0 : running_;
    }

    std::mt19937 random_;
    size_t maxSysEx_;
    MidiBytes out_;
    uint8_t running_ = 0;
};

}  // namespace

MidiBytes randomMidiStream(uint32_t seed, size_t messages, size_t maxSysEx) {
    return Generator(seed, maxSysEx).run(messages);
}

// A byte-at-a-time parser. current collects a message, wanted is the number of data bytes it
// needs, and running is the channel status that later bare data bytes fall under.
std::vector<MidiBytes> midiMessages(std::span<const uint8_t> bytes) {
    std::vector<MidiBytes> messages;
    MidiBytes current;  // the message being collected, status first
    MidiBytes cut;      // an exclusive message ended by a status byte, waiting for that status's message
    uint8_t running = 0;
    bool inSysEx = false;
    size_t wanted = 0;
    // A held exclusive message goes out just before the one that completes: F0 01 90 3C 64 yields
    // F0 01, then 90 3C 64.
    const auto complete = [&](const MidiBytes& message) {
        if (!cut.empty()) messages.push_back(cut);
        cut.clear();
        messages.push_back(message);
    };
    for (const uint8_t b : bytes) {
        // Real-time bytes leave the parser's state untouched, so 90 F8 3C 64 yields F8 first and
        // then the whole 90 3C 64.
        if (b >= 0xF8) {
            messages.push_back({b});
            continue;
        }
        if (b >= 0x80) {
            if (inSysEx) {
                inSysEx = false;
                if (b == 0xF7) {
                    current.push_back(b);
                    complete(current);
                    current.clear();
                    continue;
                }
                cut = current;
            }
            current.assign(1, b);
            if (b == 0xF0) {
                inSysEx = true;
                running = 0;
                continue;
            }
            if (b == 0xF7) {  // no exclusive message open: a message of its own
                complete(current);
                current.clear();
                continue;
            }
            // A channel status becomes the running status; a system common one clears it.
            running = b < 0xF0 ? b : 0;
            wanted = dataBytesOf(b);
            if (wanted == 0) {
                complete(current);
                current.clear();
            }
            continue;
        }
        if (inSysEx) {
            current.push_back(b);
            continue;
        }
        // Data with no message open starts a new one under the running status, which is written
        // back in: 90 3C 64 3E 64 yields 90 3C 64 and 90 3E 64. Without a running status the byte
        // is dropped.
        if (current.empty()) {
            if (!running) continue;
            current.assign(1, running);
            wanted = dataBytesOf(running);
        }
        current.push_back(b);
        // The + 1 counts the status byte at the front of current.
        if (current.size() == wanted + 1) {
            complete(current);
            current.clear();
        }
    }
    // The status that ended this message did arrive, so it counts as complete even though the
    // message after it does not.
    if (!cut.empty()) messages.push_back(cut);
    return messages;
}

std::string hexText(std::span<const uint8_t> bytes) {
    std::string text;
    // Room for a space, two hex digits and the terminator.
    char part[4];
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::snprintf(part, sizeof part, k ? " %02X" : "%02X", bytes[k]);
        text += part;
    }
    return text;
}

std::string midiRoundTripMismatch(const MidiBytes& input, const std::function<MidiBytes(const MidiBytes&)>& transport) {
    const std::vector<MidiBytes> sent = midiMessages(input);
    const MidiBytes output = transport(input);
    const std::vector<MidiBytes> received = midiMessages(output);
    // The shared length is compared first, so a lost or changed message is reported where the
    // streams part; the counts matter just when one side is a prefix of the other.
    const size_t common = sent.size() < received.size() ? sent.size() : received.size();
    for (size_t k = 0; k < common; ++k) {
        if (sent[k] != received[k])
            return "message " + std::to_string(k) + " of " + std::to_string(sent.size()) + ": sent " +
                   hexText(sent[k]) + ", received " + hexText(received[k]);
    }
    if (sent.size() != received.size())
        return std::to_string(sent.size()) + " messages sent, " + std::to_string(received.size()) + " received";
    return {};
}

}  // namespace velmo::testing
