// MIDI byte streams for tests: random well-formed MIDI 1.0 streams, the
// messages a stream holds, and the round-trip property that any transport of
// them (translation to packets, a device, back to bytes) must keep.
//
// Messages are compared in the order they complete, with running status
// expanded: a real-time byte inside another message is a message of its own
// that completes first, and a system-exclusive message ended by another
// status byte is "F0 ..." without its 0xF7, complete just before the message
// that status byte begins. A receiver cannot tell such a message has ended
// before that status arrives, and one that packs bytes into event packets
// holds its last one or two bytes until then, so real-time bytes between the
// two may come out on either side of its end. Test code; it allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmo::testing {

using MidiBytes = std::vector<uint8_t>;

// A random stream of `messages` messages from `seed`: every channel message
// kind, running status, system common, real time (also between the bytes of
// other messages), and system-exclusive messages of random lengths up to
// `maxSysEx` data bytes with real-time bytes inside, some of them ended by
// the next status byte instead of 0xF7.
MidiBytes randomMidiStream(uint32_t seed, size_t messages, size_t maxSysEx = 600);

// The complete messages of `bytes`, in the order they complete. Data bytes
// with no status in force and an incomplete message at the end are left out.
std::vector<MidiBytes> midiMessages(std::span<const uint8_t> bytes);

// "90 3C 64" for messages.
std::string hexText(std::span<const uint8_t> bytes);

// Sends `input` through `transport` (bytes in, bytes out) and compares the
// messages on both sides. Empty when they match, else a description of the
// first difference.
std::string midiRoundTripMismatch(const MidiBytes& input, const std::function<MidiBytes(const MidiBytes&)>& transport);

}  // namespace velmo::testing
