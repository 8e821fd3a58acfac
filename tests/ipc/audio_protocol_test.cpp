// The audio stream messages: every field through encode and decode, each
// type's length rules in the header, and every decoder against cut-short,
// overlong and out-of-range input.
#include <gtest/gtest.h>

#include "platform/ipc/protocol.h"
#include "tests/ipc/payload_checks.h"

namespace ipc {
namespace {

using testing::checkedHeader;
using testing::DecodeCase;
using testing::expectOnlyWholePayloadsDecode;

// Each message is encoded, decoded and compared field by field. `status` and `waitMs` are reused,
// so they enter a decode holding an earlier value: waitMs goes from 750 to 20 to 0xFFFFFFFF. A
// decoder that returned true without setting it would be caught.
TEST(AudioPayloads, EveryFieldRoundTrips) {
    const audio::Format format{96000, 2, 24};
    audio::Direction direction{};
    audio::Format gotFormat;
    ASSERT_TRUE(decodeAudioOpen(encodeAudioOpen(audio::Direction::Capture, format), direction, gotFormat));
    EXPECT_EQ(direction, audio::Direction::Capture);
    EXPECT_EQ(gotFormat, format);

    const audio::StreamInfo info{format, 1024, 8192};
    NTSTATUS status = STATUS_SUCCESS;
    audio::StreamInfo gotInfo;
    // The reply carries a failure status together with a filled StreamInfo: the two travel
    // independently, and the decoder returns true because the payload is whole, whatever the
    // status says. `status` starts as success so that the change is visible.
    ASSERT_TRUE(decodeAudioOpenReply(encodeAudioOpenReply(STATUS_NO_MATCH, info), status, gotInfo));
    EXPECT_EQ(status, STATUS_NO_MATCH);
    EXPECT_EQ(gotInfo.format, format);
    EXPECT_EQ(gotInfo.framesPerPeriod, 1024u);
    EXPECT_EQ(gotInfo.queueFrames, 8192u);

    const std::vector<uint8_t> audio = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t waitMs = 0;
    std::span<const uint8_t> data;
    // A span owns no bytes, so the encoded message is kept in a named vector. Passed as a
    // temporary, it would be gone before `data` is compared. The read reply below is kept for the
    // same reason.
    const std::vector<uint8_t> write = encodeAudioWrite(750, audio);
    ASSERT_TRUE(decodeAudioWrite(write, waitMs, data));
    EXPECT_EQ(waitMs, 750u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), audio);

    uint32_t accepted = 0;
    // A timeout and a non-zero count arrive together, so a caller can learn how much was taken
    // before the wait ran out.
    ASSERT_TRUE(decodeAudioWriteReply(encodeAudioWriteReply(STATUS_TIMEOUT, 4096), status, accepted));
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(accepted, 4096u);

    uint32_t maxBytes = 0;
    // This is the upper edge of the accepted range. One byte more is refused in
    // ValuesOutOfRangeAreRefused, and the two tests together fix the limit.
    ASSERT_TRUE(decodeAudioRead(encodeAudioRead(20, kMaxAudioBytes), waitMs, maxBytes));
    EXPECT_EQ(waitMs, 20u);
    EXPECT_EQ(maxBytes, kMaxAudioBytes) << "the largest read a reply can carry";

    const std::vector<uint8_t> readReply = encodeAudioReadReply(STATUS_SUCCESS, audio);
    ASSERT_TRUE(decodeAudioReadReply(readReply, status, data));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), audio);

    ASSERT_TRUE(decodeAudioDrain(encodeAudioDrain(0xFFFFFFFF), waitMs));
    EXPECT_EQ(waitMs, 0xFFFFFFFFu) << "a wait travels as asked; the host caps it";

    // The first two values need more than 32 bits. If the upper half were lost, 0x100000002 would
    // come back as 2. The all-ones last value would show up a field that was narrowed on the way.
    const audio::StreamCounters counters{0x123456789ABull, 0x100000002ull, 77, 0xFFFFFFFF};
    audio::StreamCounters gotCounters;
    ASSERT_TRUE(decodeAudioCountersReply(encodeAudioCountersReply(STATUS_SUCCESS, counters), status, gotCounters));
    EXPECT_EQ(gotCounters.frames, counters.frames);
    EXPECT_EQ(gotCounters.gapFrames, counters.gapFrames);
    EXPECT_EQ(gotCounters.queuedFrames, 77u);
    EXPECT_EQ(gotCounters.periods, 0xFFFFFFFFu);
}

// Every row pairs a whole payload with its decoder. The closing flag is true for messages of one
// fixed length and false for the three rows whose payload ends in audio, where extra bytes are
// simply more audio. A new message needs the flag that fits its layout.
TEST(AudioPayloads, CutShortOrOverlongIsRefused) {
    // The lambdas share these outputs and mostly ignore what lands in them, since the decoder's
    // return value is what counts here. They need no starting values for that.
    NTSTATUS status;
    uint32_t a, b;
    audio::Direction direction;
    audio::Format format;
    audio::StreamInfo info;
    audio::StreamCounters counters;
    std::span<const uint8_t> data;
    // With audio present, a shortened reply can still be a valid one with less audio. The row
    // using this therefore also asks for data.size() == 4: cutting the 8-byte payload to 7 leaves
    // 3 bytes of audio, and the lambda answers false even if the decoder accepts it.
    const uint8_t frame[4] = {9, 9, 9, 9};
    const DecodeCase cases[] = {
        {"open", encodeAudioOpen(audio::Direction::Render, {48000, 2, 16}),
         [&](auto p) { return decodeAudioOpen(p, direction, format); }, true},
        {"open reply", encodeAudioOpenReply(STATUS_SUCCESS, {}),
         [&](auto p) { return decodeAudioOpenReply(p, status, info); }, true},
        {"write", encodeAudioWrite(5, {}), [&](auto p) { return decodeAudioWrite(p, a, data); }, false},
        {"write reply", encodeAudioWriteReply(STATUS_SUCCESS, 4),
         [&](auto p) { return decodeAudioWriteReply(p, status, a); }, true},
        {"read", encodeAudioRead(5, 64), [&](auto p) { return decodeAudioRead(p, a, b); }, true},
        {"read reply", encodeAudioReadReply(STATUS_SUCCESS, {}),
         [&](auto p) { return decodeAudioReadReply(p, status, data); }, false},
        {"read reply with audio", encodeAudioReadReply(STATUS_SUCCESS, frame),
         [&](auto p) { return decodeAudioReadReply(p, status, data) && data.size() == 4; }, false},
        {"drain", encodeAudioDrain(5), [&](auto p) { return decodeAudioDrain(p, a); }, true},
        {"counters reply", encodeAudioCountersReply(STATUS_SUCCESS, {}),
         [&](auto p) { return decodeAudioCountersReply(p, status, counters); }, true},
    };
    expectOnlyWholePayloadsDecode(cases);
}

// These payloads are well formed except for one value or size past its limit. The test relies on
// the encoders passing such values through unchanged, so that the refusal has to come from the
// decoders.
TEST(AudioPayloads, ValuesOutOfRangeAreRefused) {
    std::vector<uint8_t> badDirection = encodeAudioOpen(audio::Direction::Render, {48000, 2, 16});
    // The direction comes first in the payload. Changing its first byte leaves the length and the
    // format valid, so the direction alone can cause the refusal.
    badDirection[0] = 2;
    audio::Direction direction;
    audio::Format format;
    EXPECT_FALSE(decodeAudioOpen(badDirection, direction, format)) << "neither render nor capture";

    uint32_t waitMs, maxBytes;
    EXPECT_FALSE(decodeAudioRead(encodeAudioRead(0, kMaxAudioBytes + 1), waitMs, maxBytes))
        << "more than a reply can carry";

    const std::vector<uint8_t> tooMuch(kMaxAudioBytes + 1);
    std::span<const uint8_t> data;
    EXPECT_FALSE(decodeAudioWrite(encodeAudioWrite(0, tooMuch), waitMs, data));
    NTSTATUS status;
    // The reply is built by hand: a 4-byte status, stretched with zeros to one byte more audio
    // than allowed. The decoder must refuse it by itself, although the header check turns away the
    // same length, 5 + kMaxAudioBytes.
    std::vector<uint8_t> overlongReply = encodeStatus(STATUS_SUCCESS);
    overlongReply.resize(4 + kMaxAudioBytes + 1);
    EXPECT_FALSE(decodeAudioReadReply(overlongReply, status, data));
}

// A length is judged from the header alone, before any payload is looked at. Messages of fixed
// size accept one length only, while those carrying audio accept a range.
TEST(AudioHeader, EachTypeKeepsToItsLengths) {
    struct Case {
        MessageType type;
        uint32_t length;
        HeaderCheck want;
    };
    // Rows sit at the edges. AudioWrite passes at 4, its wait time with no audio, and at 4 +
    // kMaxAudioBytes, and fails one byte outside either end. AudioWriteReply fails at 4 because a
    // status without the accepted count is not a whole reply.
    constexpr Case kCases[] = {
        {MessageType::AudioOpen, 16, HeaderCheck::Ok},
        {MessageType::AudioOpen, 15, HeaderCheck::BadLength},
        {MessageType::AudioOpen, 17, HeaderCheck::BadLength},
        {MessageType::AudioStart, 0, HeaderCheck::Ok},
        {MessageType::AudioStart, 1, HeaderCheck::BadLength},
        {MessageType::AudioWrite, 4, HeaderCheck::Ok},
        {MessageType::AudioWrite, 3, HeaderCheck::BadLength},
        {MessageType::AudioWrite, 4 + kMaxAudioBytes, HeaderCheck::Ok},
        {MessageType::AudioWrite, 5 + kMaxAudioBytes, HeaderCheck::BadLength},
        {MessageType::AudioRead, 8, HeaderCheck::Ok},
        {MessageType::AudioRead, 12, HeaderCheck::BadLength},
        {MessageType::AudioDrain, 4, HeaderCheck::Ok},
        {MessageType::AudioDrain, 0, HeaderCheck::BadLength},
        {MessageType::AudioCounters, 4, HeaderCheck::BadLength},
        {MessageType::AudioClose, 4, HeaderCheck::BadLength},
        {MessageType::AudioOpenReply, 24, HeaderCheck::Ok},
        {MessageType::AudioWriteReply, 4, HeaderCheck::BadLength},
        {MessageType::AudioReadReply, 4 + kMaxAudioBytes, HeaderCheck::Ok},
        {MessageType::AudioReadReply, 5 + kMaxAudioBytes, HeaderCheck::BadLength},
        {MessageType::AudioCountersReply, 27, HeaderCheck::BadLength},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(checkedHeader(c.type, c.length), c.want) << toString(c.type) << " of " << c.length << " bytes";
}

// The flag is tied to the message type: the same bit that is valid on a write or a read makes any
// other type tried here fail with BadFlags, replies included.
TEST(AudioHeader, OnlyAudioWritesAndReadsMayAskToWaitForTheWhole) {
    struct Case {
        MessageType type;
        uint32_t length;
        uint32_t flags;
        HeaderCheck want;
    };
    // AudioDrain of 4 bytes and AudioOpen of 16 pass the length test above, so here the flag alone
    // is what fails them. The row that adds 0x80000000 to the valid flag shows that finding
    // kWaitForWhole is not enough: an unknown bit beside it must still be refused.
    constexpr Case kCases[] = {
        {MessageType::AudioWrite, 4, kWaitForWhole, HeaderCheck::Ok},
        {MessageType::AudioRead, 8, kWaitForWhole, HeaderCheck::Ok},
        {MessageType::AudioWrite, 4, kWaitForWhole << 1, HeaderCheck::BadFlags},
        {MessageType::AudioRead, 8, kWaitForWhole | 0x80000000u, HeaderCheck::BadFlags},
        {MessageType::AudioDrain, 4, kWaitForWhole, HeaderCheck::BadFlags},
        {MessageType::AudioOpen, 16, kWaitForWhole, HeaderCheck::BadFlags},
        {MessageType::AudioReadReply, 4, kWaitForWhole, HeaderCheck::BadFlags},
        {MessageType::DeviceControl, 8, kWaitForWhole, HeaderCheck::BadFlags},
    };
    for (const Case& c : kCases) {
        Header back;
        EXPECT_EQ(checkedHeader(c.type, c.length, c.flags, back), c.want)
            << toString(c.type) << " with flags " << c.flags;
        // The parsed flags are compared only for an accepted header, as a refused one gives no
        // promise about what `back` holds. For the accepted rows this shows that the flag reaches
        // the receiver and is not just tolerated.
        if (c.want == HeaderCheck::Ok) {
            EXPECT_EQ(back.flags, c.flags);
        }
    }
}

}  // namespace
}  // namespace ipc
