// The host's message format: the header's rules per type, and every payload
// decoder against cut-short, overlong and lying input.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ipc/protocol.h"
#include "platform/ks/ks.h"

namespace ipc {
namespace {

std::array<uint8_t, kHeaderSize> bytesOf(const Header& header) {
    std::array<uint8_t, kHeaderSize> bytes{};
    encodeHeader(header, bytes);
    return bytes;
}

// Two digits and a space for each byte, so 0x1F becomes "1F "; with the closing NUL that fills the
// four chars of the buffer exactly. Used only to make a failed comparison readable.
std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

TEST(Header, IsLittleEndianOnTheWire) {
    Header header;
    header.type = MessageType::DeviceControl;
    header.requestId = 0x11223344;
    header.payloadLength = 32;
    const auto bytes = bytesOf(header);
    // Read in fours: the magic as text; version 1 and type 3 as two bytes each; zeros; the request
    // id 0x11223344 lowest byte first, 44 33 22 11; the length 32; zeros. Spelling the bytes out
    // catches an encoder and decoder that are wrong in the same way, which a round trip would not.
    const std::array<uint8_t, kHeaderSize> want = {'V',  'L',  'M',  'O',  1,  0, 3, 0, 0, 0, 0, 0,
                                                   0x44, 0x33, 0x22, 0x11, 32, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, want) << hex(bytes);
    Header back;
    ASSERT_EQ(decodeHeader(bytes, back), HeaderCheck::Ok);
    EXPECT_EQ(back.type, MessageType::DeviceControl);
    EXPECT_EQ(back.requestId, 0x11223344u);
    EXPECT_EQ(back.payloadLength, 32u);
}

TEST(Header, BreakingAnyRuleIsRefused) {
    struct Case {
        const char* what;
        // Gets a fresh default header to break. The lambdas below capture nothing, which lets them
        // convert to a plain function pointer.
        void (*spoil)(Header&);
        HeaderCheck want;
    };
    const Case kCases[] = {
        {"magic", [](Header& h) { h.magic = 0x4F4D4C57; }, HeaderCheck::BadMagic},
        {"version", [](Header& h) { h.version = 2; }, HeaderCheck::BadVersion},
        {"unknown type", [](Header& h) { h.type = MessageType(0x7F); }, HeaderCheck::BadType},
        {"flags", [](Header& h) { h.flags = 1; }, HeaderCheck::BadFlags},
        {"over the maximum",
         [](Header& h) {
             // The limits on length depend on the type, so the type is set along with the length.
             // One byte above kMaxPayload must fail here, and kMaxPayload itself passes at the end
             // of the test.
             h.type = MessageType::DeviceControl;
             h.payloadLength = kMaxPayload + 1;
         },
         HeaderCheck::BadLength},
        {"a close with a payload",
         [](Header& h) {
             h.type = MessageType::Close;
             h.payloadLength = 1;
         },
         HeaderCheck::BadLength},
        {"a create without a path",
         [](Header& h) {
             h.type = MessageType::Create;
             h.payloadLength = 0;
         },
         HeaderCheck::BadLength},
        {"a device control without its fields",
         [](Header& h) {
             // The fixed part is eight bytes, the code and the input's length, so seven is the
             // longest payload that is too short.
             h.type = MessageType::DeviceControl;
             h.payloadLength = 7;
         },
         HeaderCheck::BadLength},
        {"descriptors nobody takes", [](Header& h) { h.descriptorCount = 1; }, HeaderCheck::BadDescriptorCount},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Header header;
        c.spoil(header);
        Header back;
        EXPECT_EQ(decodeHeader(bytesOf(header), back), c.want);
    }
    Header largest;
    largest.type = MessageType::DeviceControl;
    largest.payloadLength = kMaxPayload;
    Header back;
    EXPECT_EQ(decodeHeader(bytesOf(largest), back), HeaderCheck::Ok) << "the maximum itself is allowed";
}

// Every proper prefix of a valid payload must fail to decode.
template <typename Decode>
void expectEveryPrefixFails(const std::vector<uint8_t>& payload, Decode decode) {
    // Goes from the empty prefix to one byte short of the whole. The whole payload is decoded
    // last, so variables the decoder writes hold its values when this returns; some callers check
    // them afterwards.
    for (size_t length = 0; length < payload.size(); ++length)
        EXPECT_FALSE(decode(std::span(payload.data(), length))) << "prefix of " << length << " bytes";
    EXPECT_TRUE(decode(std::span(payload.data(), payload.size())));
}

TEST(Payloads, ListReplyRoundTripsAndRefusesDamage) {
    const std::vector<win::PublishedInterface> interfaces = {
        {KSCATEGORY_TOPOLOGY, "\\\\?\\velmo#node0#{X}\\Topology", "USB\\DEVICE\\0000", "VELMODRV"},
        {KSCATEGORY_RENDER, "\\\\?\\velmo#node0#{Y}\\Wave", "USB\\DEVICE\\0000", "VELMODRV"},
    };
    const std::vector<uint8_t> payload = encodeListReply(STATUS_SUCCESS, interfaces);
    // Starts as a failure, so the success expected below can only come from the decoder.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<win::PublishedInterface> back;
    ASSERT_TRUE(decodeListReply(payload, status, back));
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(back.size(), 2u);
    // The second entry is the telling one: it can be found only if every length in the first was
    // read correctly.
    EXPECT_EQ(back[1].category, KSCATEGORY_RENDER);
    EXPECT_EQ(back[1].symbolicLink, interfaces[1].symbolicLink);
    EXPECT_EQ(back[1].instanceId, "USB\\DEVICE\\0000");
    EXPECT_EQ(back[1].serviceName, "VELMODRV");

    // Decodes into its own locals, so the failed attempts do not disturb status and back.
    expectEveryPrefixFails(payload, [](std::span<const uint8_t> p) {
        NTSTATUS s;
        std::vector<win::PublishedInterface> out;
        return decodeListReply(p, s, out);
    });
    std::vector<uint8_t> trailing = payload;
    trailing.push_back(0);
    EXPECT_FALSE(decodeListReply(trailing, status, back)) << "bytes after the last entry";
    std::vector<uint8_t> lying = payload;
    // Bytes 4 to 7 are the count, lowest first, so this claims 0x7FFFFFFF entries, 2147483647,
    // where two follow. The decoder has to refuse it.
    lying[4] = 0xFF;
    lying[5] = 0xFF;
    lying[6] = 0xFF;
    lying[7] = 0x7F;
    EXPECT_FALSE(decodeListReply(lying, status, back)) << "a count the payload cannot hold";
    std::vector<uint8_t> withNul = payload;
    // 8 bytes of status and count, 16 of the category's GUID and 2 of the first string's length
    // put its text at offset 26.
    withNul[8 + 16 + 2] = 0;  // the first path's first byte
    EXPECT_FALSE(decodeListReply(withNul, status, back)) << "a NUL inside a name";
}

TEST(Payloads, RequestsDecodeOnlyWhenWhole) {
    std::optional<GUID> category;
    // An empty payload is a whole request here: it names no category, and the optional stays
    // empty.
    EXPECT_TRUE(decodeList({}, category));
    EXPECT_FALSE(category);
    // Since an empty list request is valid, the lambda rejects the empty prefix itself before
    // asking the decoder; without that the helper's first round would fail.
    expectEveryPrefixFails(encodeList(&KSCATEGORY_TOPOLOGY),
                           [&](std::span<const uint8_t> p) { return !p.empty() && decodeList(p, category); });
    EXPECT_EQ(category, KSCATEGORY_TOPOLOGY);

    std::string link;
    EXPECT_TRUE(decodeCreate(encodeCreate("\\\\?\\a\\Topology"), link));
    EXPECT_EQ(link, "\\\\?\\a\\Topology");
    // The length 3 is given because a string built from the bare literal would stop at the NUL and
    // hold just "a".
    EXPECT_FALSE(decodeCreate(encodeCreate(std::string("a\0b", 3)), link)) << "a NUL inside the path";
    EXPECT_FALSE(decodeCreate(encodeCreate(std::string(kMaxNameLength + 1, 'a')), link));

    const uint8_t input[24] = {1, 2, 3};
    const uint8_t value[8] = {9, 8, 7};
    uint32_t code = 0;
    std::span<const uint8_t> in, out;
    // 4 bytes of code, 4 of input length, 24 of input and 8 of output value: 40 in all. in and out
    // are spans and own nothing, so the vector they are decoded from must stay alive while they
    // are read.
    const std::vector<uint8_t> control = encodeDeviceControl(IOCTL_KS_PROPERTY, input, value);
    ASSERT_TRUE(decodeDeviceControl(control, code, in, out));
    EXPECT_EQ(code, IOCTL_KS_PROPERTY);
    ASSERT_EQ(in.size(), 24u);
    EXPECT_EQ(in[2], 3);
    ASSERT_EQ(out.size(), 8u) << "the value buffer travels with the request";
    EXPECT_EQ(out[0], 9);
    std::vector<uint8_t> lying = control;
    // After the eight fixed bytes come 24 + 8 = 32, so 33 is the smallest input length that the
    // payload cannot hold.
    lying[4] = 33;  // more input than the payload holds
    EXPECT_FALSE(decodeDeviceControl(lying, code, in, out));
    // Stops where the input ends, at 32 bytes. The output is whatever follows the input, so a
    // prefix of 32 to 39 bytes of the full request could still decode, with a shorter output.
    expectEveryPrefixFails(std::vector<uint8_t>(control.begin(), control.begin() + 8 + 24),
                           [&](std::span<const uint8_t> p) { return decodeDeviceControl(p, code, in, out); });

    NTSTATUS status = STATUS_SUCCESS;
    expectEveryPrefixFails(encodeStatus(STATUS_DEVICE_NOT_CONNECTED),
                           [&](std::span<const uint8_t> p) { return decodeStatus(p, status); });
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    uint32_t returned = 0;
    // Says 4 bytes were returned yet carries all 8 of the buffer; the two are separate, and the
    // decoder has to keep both.
    const std::vector<uint8_t> reply = encodeDeviceControlReply(STATUS_BUFFER_OVERFLOW, 4, value);
    ASSERT_TRUE(decodeDeviceControlReply(reply, status, returned, out));
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 4u);
    ASSERT_EQ(out.size(), 8u) << "the whole buffer comes back";
    EXPECT_EQ(out[1], 8);
    std::vector<uint8_t> overclaiming = reply;
    // Byte 4 is the low byte of the returned count: 9 against a buffer of 8.
    overclaiming[4] = 9;
    EXPECT_FALSE(decodeDeviceControlReply(overclaiming, status, returned, out)) << "more bytes than the buffer";
}

TEST(Payloads, RepliesAnswerTheirRequests) {
    struct Case {
        MessageType request;
        MessageType reply;
    };
    constexpr Case kCases[] = {{MessageType::ListInterfaces, MessageType::ListReply},
                               {MessageType::Create, MessageType::CreateReply},
                               {MessageType::DeviceControl, MessageType::DeviceControlReply},
                               {MessageType::Close, MessageType::CloseReply},
                               {MessageType::AudioOpen, MessageType::AudioOpenReply},
                               {MessageType::AudioStart, MessageType::AudioStartReply},
                               {MessageType::AudioWrite, MessageType::AudioWriteReply},
                               {MessageType::AudioRead, MessageType::AudioReadReply},
                               {MessageType::AudioDrain, MessageType::AudioDrainReply},
                               {MessageType::AudioCounters, MessageType::AudioCountersReply},
                               {MessageType::AudioClose, MessageType::AudioCloseReply},
                               {MessageType::SimulatedDevice, MessageType::SimulatedDeviceReply}};
    for (const Case& c : kCases) EXPECT_EQ(replyTo(c.request), c.reply) << toString(c.request);
}

TEST(Payloads, ARefusalCarriesOnlyAKnownReason) {
    for (const RefusalReason reason : {RefusalReason::Busy, RefusalReason::OtherUser}) {
        RefusalReason decoded{};
        ASSERT_TRUE(decodeRefused(encodeRefused(reason), decoded)) << toString(reason);
        EXPECT_EQ(decoded, reason);
    }
    // First the wrong lengths: nothing, a byte short, a byte over. Then four bytes holding 0 or 3,
    // where the length is right and only the value can be refused.
    const std::vector<std::vector<uint8_t>> kBroken = {{}, {1, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}};
    for (const std::vector<uint8_t>& bytes : kBroken) {
        RefusalReason decoded{};
        EXPECT_FALSE(decodeRefused(bytes, decoded)) << bytes.size() << " bytes";
    }
    // Its header keeps to four bytes of payload, like any reply.
    Header header;
    header.type = MessageType::Refused;
    header.payloadLength = 4;
    uint8_t bytes[kHeaderSize];
    encodeHeader(header, bytes);
    Header decoded;
    EXPECT_EQ(decodeHeader(bytes, decoded), HeaderCheck::Ok);
    header.payloadLength = 5;
    encodeHeader(header, bytes);
    EXPECT_EQ(decodeHeader(bytes, decoded), HeaderCheck::BadLength);
}

TEST(Payloads, ASimulatedDeviceRequestCarriesAKnownActionAndOnlyAPlugNamesAVariant) {
    struct Case {
        SimulatedDeviceAction action;
        std::string variant;
    };
    const Case kWhole[] = {{SimulatedDeviceAction::Unplug, ""},
                           {SimulatedDeviceAction::Plug, ""},
                           {SimulatedDeviceAction::Plug, "loopback"}};
    for (const Case& c : kWhole) {
        SimulatedDeviceAction action{};
        // Not empty beforehand, so a case with no variant shows that the decoder clears what was
        // there.
        std::string variant = "left over";
        ASSERT_TRUE(decodeSimulatedDevice(encodeSimulatedDevice(c.action, c.variant), action, variant)) << c.variant;
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(variant, c.variant);
    }
    // The layout is four bytes of action, two of name length, lowest first, then the name. The
    // entry {2, 0, 0, 0, 4, 0, 'l', 'o'} promises four letters and brings two.
    const std::vector<std::vector<uint8_t>> kBroken = {
        {},
        {1, 0, 0, 0},                  // no variant field
        {1, 0, 0, 0, 1, 0, 'x'},       // an unplug naming a variant
        {3, 0, 0, 0, 0, 0},            // no such action
        {2, 0, 0, 0, 4, 0, 'l', 'o'},  // a variant cut short
        {2, 0, 0, 0, 2, 0, 'l', 0},    // a NUL inside the name
        {2, 0, 0, 0, 1, 0, 'l', 'o'},  // bytes after the name
    };
    for (const std::vector<uint8_t>& bytes : kBroken) {
        SimulatedDeviceAction action{};
        std::string variant;
        EXPECT_FALSE(decodeSimulatedDevice(bytes, action, variant)) << bytes.size() << " bytes";
    }
    NTSTATUS status = STATUS_SUCCESS;
    std::string line;
    ASSERT_TRUE(decodeSimulatedDeviceReply(encodeSimulatedDeviceReply(STATUS_DEVICE_BUSY, "plugged in"), status, line));
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(line, "plugged in");
}

TEST(Payloads, ADeviceChangeCarriesAKnownEventAndALink) {
    DeviceChange change;
    change.event = DeviceEvent::Removed;
    change.category = GUID{0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    change.symbolicLink = "\\\\?\\USB#DEVICE#0000#topology";
    DeviceChange decoded;
    ASSERT_TRUE(decodeDeviceChanged(encodeDeviceChanged(change), decoded));
    EXPECT_EQ(decoded.event, change.event);
    EXPECT_EQ(std::memcmp(&decoded.category, &change.category, sizeof(GUID)), 0);
    EXPECT_EQ(decoded.symbolicLink, change.symbolicLink);

    std::vector<uint8_t> unknownEvent = encodeDeviceChanged(change);
    unknownEvent[0] = 3;
    // Cleared only after unknownEvent was encoded, so that one is wrong in its event alone and the
    // next in its empty link alone.
    change.symbolicLink.clear();
    for (const std::vector<uint8_t>& bytes : {unknownEvent, encodeDeviceChanged(change), std::vector<uint8_t>(22, 0)})
        EXPECT_FALSE(decodeDeviceChanged(bytes, decoded)) << bytes.size() << " bytes";
}

}  // namespace
}  // namespace ipc
