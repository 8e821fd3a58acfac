// Checks the stream message tests (audio, MIDI) run over their case tables:
// a decoder against its payload cut short and made longer, and a header of
// a type and length through its bytes and the header check.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/ipc/protocol.h"

namespace ipc::testing {

using Decode = std::function<bool(std::span<const uint8_t>)>;

// A payload as its encoder made it and the decoder that must take it whole.
struct DecodeCase {
    const char* what;
    std::vector<uint8_t> payload;
    Decode decode;
    bool fixedLength;  // a byte more is refused too (a payload that ends in data takes any length)
};

// Each case's payload decodes, none of its prefixes does, nor (fixed
// length) the payload with a byte more.
inline void expectOnlyWholePayloadsDecode(std::span<const DecodeCase> cases) {
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.decode(c.payload));
        for (size_t length = 0; length < c.payload.size(); ++length)
            EXPECT_FALSE(c.decode(std::span(c.payload.data(), length))) << "prefix of " << length << " bytes";
        if (!c.fixedLength) continue;
        std::vector<uint8_t> longer = c.payload;
        longer.push_back(0);
        EXPECT_FALSE(c.decode(longer)) << "a byte past the fields";
    }
}

// What the header check makes of a header of `type` with this payload
// length and flags, encoded and decoded again into `back`.
inline HeaderCheck checkedHeader(MessageType type, uint32_t length, uint32_t flags, Header& back) {
    Header header;
    header.type = type;
    header.payloadLength = length;
    header.flags = flags;
    std::array<uint8_t, kHeaderSize> bytes{};
    encodeHeader(header, bytes);
    return decodeHeader(bytes, back);
}

inline HeaderCheck checkedHeader(MessageType type, uint32_t length, uint32_t flags = 0) {
    Header back;
    return checkedHeader(type, length, flags, back);
}

}  // namespace ipc::testing
