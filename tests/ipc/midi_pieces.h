// Received MIDI pieces for the tests of MIDI across the socket: made from
// bytes, and compared by what a reader sees of them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/midi/midi_link.h"

namespace ipc::testing {

inline midi::Received piece(uint64_t timeUs, std::initializer_list<uint8_t> bytes) {
    midi::Received p;
    p.timeUs = timeUs;
    p.length = uint8_t(bytes.size());
    std::copy(bytes.begin(), bytes.end(), p.bytes);
    return p;
}

// Same times, lengths and bytes within each length.
inline bool samePieces(const std::vector<midi::Received>& a, const std::vector<midi::Received>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const midi::Received& x, const midi::Received& y) {
        return x.timeUs == y.timeUs && x.length == y.length && std::equal(x.bytes, x.bytes + x.length, y.bytes);
    });
}

}  // namespace ipc::testing
