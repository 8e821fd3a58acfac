// Fuzzes the host socket's wire format as a peer may send it: the first byte
// picks the header or one payload decoder, the rest is what came off the
// socket (the header in a block of exactly its 24 bytes, a payload in the
// fuzzer's own block of exactly its size), so any read past it is caught.
// Whatever decodes must lie within its input, re-encode to the same bytes and
// decode again to the same values, and pass the header check of every message
// type that carries it at that length, since a peer that sends it is otherwise
// dropped for a well-formed message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ipc/protocol.h"

namespace {

using Bytes = std::span<const uint8_t>;

// Aborting is how a broken rule reaches libFuzzer: the process dies on SIGABRT and the input that
// caused it is reported as a crash. A payload that a decoder merely refuses must not come here.
[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// An ordinary function rather than assert, so it also holds in builds with NDEBUG. The callers
// depend on that: many pass a decode call as part of the condition, and that call is what fills
// the `back` values.
void check(bool holds, const char* what) {
    if (!holds) failed(what);
}

// Sizes are compared first, so memcmp cannot run past the shorter span. Two empty spans are equal
// without calling it, because an empty span may hold a null pointer, which memcmp must not be
// given even for zero bytes.
bool same(Bytes a, Bytes b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// An empty part passes wherever it points, since a decoder may return a default span with a null
// pointer. Otherwise both ends are inclusive: a part that stops exactly at the end of `whole` is
// inside it.
bool within(Bytes part, Bytes whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A payload that decoded must be one its header may announce.
void announceable(Bytes payload, std::initializer_list<ipc::MessageType> types) {
    for (ipc::MessageType type : types) {
        // Just the type and the length are set below. The other fields stay as ipc::Header starts
        // them, so those starting values must themselves make an acceptable header or each
        // decoder's final step fails.
        ipc::Header header;
        header.type = type;
        header.payloadLength = uint32_t(payload.size());
        uint8_t bytes[ipc::kHeaderSize];
        ipc::encodeHeader(header, bytes);
        ipc::Header back;
        // Reports the type's name rather than a sentence, so that with a list of several types, as
        // in status(), the output tells which one refused the length.
        if (ipc::decodeHeader(bytes, back) != ipc::HeaderCheck::Ok) failed(ipc::toString(type));
    }
}

// Re-encoding is canonical: the same bytes, decoding to the same values.
void reencodes(Bytes payload, const std::vector<uint8_t>& again, const char* what) {
    // This stops a decoder from accepting two spellings of one message. If it ignored a ninth byte
    // after an 8-byte message, for example, the re-encoding would be 8 bytes against 9 and fail
    // here. The callers compare the decoded values themselves afterwards.
    if (!same(payload, again)) failed(what);
}

// Unlike the payload decoders below, this one keeps checking after a refusal: a rejected header
// must still re-encode to its own bytes and be rejected again for the same reason.
void header(Bytes rest) {
    if (rest.size() < ipc::kHeaderSize) return;
    // `rest` may go on after the header, and a read past byte 24 would then land in valid fuzz
    // input unnoticed. In a heap block of its own such a read leaves the allocation, where a
    // sanitizer sees it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[ipc::kHeaderSize]);
    std::memcpy(block.get(), rest.data(), ipc::kHeaderSize);
    const std::span<const uint8_t, ipc::kHeaderSize> bytes(block.get(), ipc::kHeaderSize);

    ipc::Header h;
    const ipc::HeaderCheck verdict = ipc::decodeHeader(bytes, h);
    // Placed before the early return, so the names of the refusing verdicts are checked as well as
    // that of Ok.
    check(std::strcmp(ipc::toString(verdict), "?") != 0, "a verdict without a name");
    // Every field is read whatever the verdict, so the header prints back as it came.
    uint8_t again[ipc::kHeaderSize];
    ipc::encodeHeader(h, again);
    check(std::memcmp(again, block.get(), ipc::kHeaderSize) == 0, "the header re-encodes to other bytes");
    ipc::Header back;
    // `back` is not compared field by field: the bytes have just been shown equal, so what remains
    // to check is that equal bytes give an equal verdict.
    check(ipc::decodeHeader(again, back) == verdict, "the re-encoded header gets another verdict");
    // The fields of a refused header may hold any value, so the limits below apply to accepted
    // ones alone.
    if (verdict != ipc::HeaderCheck::Ok) return;

    // Flags are tied to the type: a write or read request may carry kWaitForWhole and no other
    // bit, even next to it, while the remaining types must have flags of 0.
    const bool waitsForWhole = h.type == ipc::MessageType::AudioWrite || h.type == ipc::MessageType::AudioRead;
    check(h.magic == ipc::kMagic && h.version == ipc::kVersion &&
              (h.flags == 0 || (waitsForWhole && h.flags == ipc::kWaitForWhole)),
          "accepted a foreign header");
    // The limit is inclusive: a length of exactly kMaxPayload is accepted, one more aborts. The
    // same goes for the descriptor count below.
    check(h.payloadLength <= ipc::kMaxPayload, "accepted a payload longer than any message");
    check(h.descriptorCount <= ipc::kMaxDescriptors, "accepted more descriptors than a message carries");
    check(std::strcmp(ipc::toString(h.type), "unknown") != 0, "accepted a type without a name");
    // This covers reply types too. announceable() needs their headers to be accepted, so replyTo
    // must return a named type for a reply as well as for a request.
    check(std::strcmp(ipc::toString(ipc::replyTo(h.type)), "unknown") != 0, "accepted a type without a reply");
}

// The shape the payload decoders share: decode, check what the values promise about the payload,
// encode again and compare bytes, decode that and compare values, then try the length in a header.
void list(Bytes payload) {
    std::optional<GUID> category;
    // A refusal is a normal outcome for arbitrary bytes and ends the run quietly; the rules apply
    // only to what was accepted.
    if (!ipc::decodeList(payload, category)) return;
    // The encoder takes a pointer, with null standing for no category, so an absent optional must
    // become null rather than a zero GUID.
    const std::vector<uint8_t> again = ipc::encodeList(category ? &*category : nullptr);
    reencodes(payload, again, "list re-encodes to other bytes");
    std::optional<GUID> back;
    // Comparing the optionals also compares whether they hold a value, so a category that appears
    // or vanishes on the way round is caught.
    check(ipc::decodeList(again, back) && back == category, "list decodes to another category");
    announceable(payload, {ipc::MessageType::ListInterfaces});
}

void listReply(Bytes payload) {
    NTSTATUS status = 0;
    std::vector<win::PublishedInterface> entries;
    if (!ipc::decodeListReply(payload, status, entries)) return;
    // Adds up what the entries should occupy: 22 fixed bytes each plus their three strings. One
    // entry with strings of 10, 4 and 3 bytes gives 39, and with the 8 bytes in front the payload
    // must be 47 long.
    size_t text = 0;
    for (const win::PublishedInterface& e : entries)
        text += 22 + e.symbolicLink.size() + e.instanceId.size() + e.serviceName.size();
    check(8 + text == payload.size(), "list reply entries do not account for the payload");
    const std::vector<uint8_t> again = ipc::encodeListReply(status, entries);
    reencodes(payload, again, "list reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    std::vector<win::PublishedInterface> back;
    // The counts must be compared before the loop below, which indexes `entries` by positions in
    // `back`.
    check(ipc::decodeListReply(again, backStatus, back) && backStatus == status && back.size() == entries.size(),
          "list reply decodes to another count");
    for (size_t i = 0; i < back.size(); ++i)
        check(back[i].category == entries[i].category && back[i].symbolicLink == entries[i].symbolicLink &&
                  back[i].instanceId == entries[i].instanceId && back[i].serviceName == entries[i].serviceName,
              "list reply decodes to another entry");
    announceable(payload, {ipc::MessageType::ListReply});
}

void create(Bytes payload) {
    std::string link;
    if (!ipc::decodeCreate(payload, link)) return;
    // The name is the whole payload, with no length or terminator of its own. A NUL inside is
    // ruled out because code that takes the name as a C string would see it cut short there.
    check(link.size() == payload.size() && link.find('\0') == std::string::npos,
          "create took a name it cannot pass on");
    const std::vector<uint8_t> again = ipc::encodeCreate(link);
    reencodes(payload, again, "create re-encodes to other bytes");
    std::string back;
    check(ipc::decodeCreate(again, back) && back == link, "create decodes to another name");
    announceable(payload, {ipc::MessageType::Create});
}

void deviceControl(Bytes payload) {
    uint32_t code = 0;
    Bytes input, output;
    if (!ipc::decodeDeviceControl(payload, code, input, output)) return;
    // Both buffers are views into the payload, not copies, so they must point inside it and are
    // valid only as long as it is.
    check(within(input, payload) && within(output, payload), "device control buffers outside the payload");
    // The 8 fixed bytes and the two buffers must use up the payload: an input of 12 and an output
    // of 20 need exactly 40. Leftover bytes mean a length field was misread or ignored.
    check(8 + input.size() + output.size() == payload.size(), "device control buffers do not account for the payload");
    const std::vector<uint8_t> again = ipc::encodeDeviceControl(code, input, output);
    reencodes(payload, again, "device control re-encodes to other bytes");
    uint32_t backCode = 0;
    Bytes backInput, backOutput;
    // The second pair of views points into `again`, so contents are compared rather than
    // addresses, and `again` has to stay alive until this is done.
    check(ipc::decodeDeviceControl(again, backCode, backInput, backOutput) && backCode == code &&
              same(backInput, input) && same(backOutput, output),
          "device control decodes to other values");
    announceable(payload, {ipc::MessageType::DeviceControl});
}

void status(Bytes payload) {
    NTSTATUS s = 0;
    if (!ipc::decodeStatus(payload, s)) return;
    const std::vector<uint8_t> again = ipc::encodeStatus(s);
    reencodes(payload, again, "status re-encodes to other bytes");
    NTSTATUS back = 0;
    check(ipc::decodeStatus(again, back) && back == s, "status decodes to another value");
    // Five replies share this payload, so one accepted status must fit the header rules of each of
    // them. A further reply that carries just a status belongs in this list.
    announceable(payload,
                 {ipc::MessageType::CreateReply, ipc::MessageType::CloseReply, ipc::MessageType::AudioStartReply,
                  ipc::MessageType::AudioDrainReply, ipc::MessageType::AudioCloseReply});
}

void deviceControlReply(Bytes payload) {
    NTSTATUS s = 0;
    uint32_t returned = 0;
    Bytes output;
    if (!ipc::decodeDeviceControlReply(payload, s, returned, output)) return;
    check(within(output, payload) && 8 + output.size() == payload.size(), "reply buffer outside the payload");
    // The count may be smaller than the buffer but not larger: with 16 bytes of output, 4 or 16 is
    // fine and 17 aborts. A requester that trusted a larger count would read past what it
    // received.
    check(returned <= output.size(), "more bytes returned than the reply holds");
    const std::vector<uint8_t> again = ipc::encodeDeviceControlReply(s, returned, output);
    reencodes(payload, again, "device control reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    uint32_t backReturned = 0;
    Bytes backOutput;
    check(ipc::decodeDeviceControlReply(again, backStatus, backReturned, backOutput) && backStatus == s &&
              backReturned == returned && same(backOutput, output),
          "device control reply decodes to other values");
    announceable(payload, {ipc::MessageType::DeviceControlReply});
}

void audioOpen(Bytes payload) {
    audio::Direction direction{};
    audio::Format format;
    if (!ipc::decodeAudioOpen(payload, direction, format)) return;
    // An enum can hold numbers that none of its names stand for, so a wire value cast without a
    // check would show up here as neither direction.
    check(direction == audio::Direction::Render || direction == audio::Direction::Capture,
          "open took an unknown direction");
    const std::vector<uint8_t> again = ipc::encodeAudioOpen(direction, format);
    reencodes(payload, again, "open re-encodes to other bytes");
    audio::Direction backDirection{};
    audio::Format backFormat;
    check(ipc::decodeAudioOpen(again, backDirection, backFormat) && backDirection == direction && backFormat == format,
          "open decodes to other values");
    announceable(payload, {ipc::MessageType::AudioOpen});
}

void audioOpenReply(Bytes payload) {
    NTSTATUS s = 0;
    audio::StreamInfo info;
    if (!ipc::decodeAudioOpenReply(payload, s, info)) return;
    const std::vector<uint8_t> again = ipc::encodeAudioOpenReply(s, info);
    reencodes(payload, again, "open reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    audio::StreamInfo back;
    // StreamInfo is compared field by field, so a field added to it and to the wire format needs
    // its own comparison here.
    check(ipc::decodeAudioOpenReply(again, backStatus, back) && backStatus == s && back.format == info.format &&
              back.framesPerPeriod == info.framesPerPeriod && back.queueFrames == info.queueFrames,
          "open reply decodes to other values");
    announceable(payload, {ipc::MessageType::AudioOpenReply});
}

void audioWrite(Bytes payload) {
    uint32_t wait = 0;
    Bytes data;
    if (!ipc::decodeAudioWrite(payload, wait, data)) return;
    // Four bytes come before the samples: 480 bytes of data make a payload of 484.
    check(within(data, payload) && 4 + data.size() == payload.size(), "write data outside the payload");
    check(data.size() <= ipc::kMaxAudioBytes, "write carries more than one message may");
    const std::vector<uint8_t> again = ipc::encodeAudioWrite(wait, data);
    reencodes(payload, again, "write re-encodes to other bytes");
    uint32_t backWait = 0;
    Bytes backData;
    check(ipc::decodeAudioWrite(again, backWait, backData) && backWait == wait && same(backData, data),
          "write decodes to other values");
    announceable(payload, {ipc::MessageType::AudioWrite});
}

// `accepted` has no upper bound here, because the reply does not carry the size of the write it
// answers.
void audioWriteReply(Bytes payload) {
    NTSTATUS s = 0;
    uint32_t accepted = 0;
    if (!ipc::decodeAudioWriteReply(payload, s, accepted)) return;
    const std::vector<uint8_t> again = ipc::encodeAudioWriteReply(s, accepted);
    reencodes(payload, again, "write reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    uint32_t backAccepted = 0;
    check(ipc::decodeAudioWriteReply(again, backStatus, backAccepted) && backStatus == s && backAccepted == accepted,
          "write reply decodes to other values");
    announceable(payload, {ipc::MessageType::AudioWriteReply});
}

void audioRead(Bytes payload) {
    uint32_t wait = 0, most = 0;
    if (!ipc::decodeAudioRead(payload, wait, most)) return;
    // The request is held to the same kMaxAudioBytes as the data in audioReadReply(), so an
    // accepted request cannot ask for more than an accepted reply may bring.
    check(most <= ipc::kMaxAudioBytes, "read asks for more than a reply carries");
    const std::vector<uint8_t> again = ipc::encodeAudioRead(wait, most);
    reencodes(payload, again, "read re-encodes to other bytes");
    uint32_t backWait = 0, backMost = 0;
    check(ipc::decodeAudioRead(again, backWait, backMost) && backWait == wait && backMost == most,
          "read decodes to other values");
    announceable(payload, {ipc::MessageType::AudioRead});
}

void audioReadReply(Bytes payload) {
    NTSTATUS s = 0;
    Bytes data;
    if (!ipc::decodeAudioReadReply(payload, s, data)) return;
    // As with a write, 4 bytes precede the data, so a reply without samples is 4 bytes long and
    // its empty view passes within().
    check(within(data, payload) && 4 + data.size() == payload.size(), "read reply data outside the payload");
    check(data.size() <= ipc::kMaxAudioBytes, "read reply carries more than one message may");
    const std::vector<uint8_t> again = ipc::encodeAudioReadReply(s, data);
    reencodes(payload, again, "read reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    Bytes backData;
    check(ipc::decodeAudioReadReply(again, backStatus, backData) && backStatus == s && same(backData, data),
          "read reply decodes to other values");
    announceable(payload, {ipc::MessageType::AudioReadReply});
}

void audioDrain(Bytes payload) {
    uint32_t wait = 0;
    if (!ipc::decodeAudioDrain(payload, wait)) return;
    const std::vector<uint8_t> again = ipc::encodeAudioDrain(wait);
    reencodes(payload, again, "drain re-encodes to other bytes");
    uint32_t back = 0;
    check(ipc::decodeAudioDrain(again, back) && back == wait, "drain decodes to another wait");
    announceable(payload, {ipc::MessageType::AudioDrain});
}

void audioCountersReply(Bytes payload) {
    NTSTATUS s = 0;
    audio::StreamCounters counters;
    if (!ipc::decodeAudioCountersReply(payload, s, counters)) return;
    const std::vector<uint8_t> again = ipc::encodeAudioCountersReply(s, counters);
    reencodes(payload, again, "counters reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    audio::StreamCounters back;
    // The four counters are compared by name; a new one needs adding here, or only the byte
    // comparison above would cover it.
    check(ipc::decodeAudioCountersReply(again, backStatus, back) && backStatus == s && back.frames == counters.frames &&
              back.gapFrames == counters.gapFrames && back.queuedFrames == counters.queuedFrames &&
              back.periods == counters.periods,
          "counters reply decodes to other values");
    announceable(payload, {ipc::MessageType::AudioCountersReply});
}

void midiPortsReply(Bytes payload) {
    NTSTATUS s = 0;
    uint64_t hostUs = 0;
    std::vector<midi::PortInfo> ports;
    if (!ipc::decodeMidiPortsReply(payload, s, hostUs, ports)) return;
    check(ports.size() <= ipc::kMaxMidiPorts, "ports reply names more ports than one may");
    const std::vector<uint8_t> again = ipc::encodeMidiPortsReply(s, hostUs, ports);
    reencodes(payload, again, "ports reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    uint64_t backUs = 0;
    std::vector<midi::PortInfo> back;
    // Comparing the vectors covers the number of ports, their order and each entry, so no separate
    // count check or loop is needed.
    check(ipc::decodeMidiPortsReply(again, backStatus, backUs, back) && backStatus == s && backUs == hostUs &&
              back == ports,
          "ports reply decodes to other values");
    announceable(payload, {ipc::MessageType::MidiPortsReply});
}

void midiOpen(Bytes payload) {
    uint32_t port = 0;
    midi::Direction direction{};
    if (!ipc::decodeMidiOpen(payload, port, direction)) return;
    check(direction == midi::Direction::Render || direction == midi::Direction::Capture,
          "MIDI open took an unknown direction");
    const std::vector<uint8_t> again = ipc::encodeMidiOpen(port, direction);
    reencodes(payload, again, "MIDI open re-encodes to other bytes");
    uint32_t backPort = 0;
    midi::Direction backDirection{};
    check(ipc::decodeMidiOpen(again, backPort, backDirection) && backPort == port && backDirection == direction,
          "MIDI open decodes to other values");
    announceable(payload, {ipc::MessageType::MidiOpen});
}

void midiOpenReply(Bytes payload) {
    NTSTATUS s = 0;
    uint32_t most = 0;
    uint64_t hostUs = 0;
    if (!ipc::decodeMidiOpenReply(payload, s, most, hostUs)) return;
    // The limit promised here is the one midiSend() enforces on the bytes of a send, so a peer
    // that fills its sends up to `most` stays acceptable.
    check(most <= ipc::kMaxMidiSendBytes, "MIDI open reply promises more than a send carries");
    const std::vector<uint8_t> again = ipc::encodeMidiOpenReply(s, most, hostUs);
    reencodes(payload, again, "MIDI open reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    uint32_t backMost = 0;
    uint64_t backUs = 0;
    check(ipc::decodeMidiOpenReply(again, backStatus, backMost, backUs) && backStatus == s && backMost == most &&
              backUs == hostUs,
          "MIDI open reply decodes to other values");
    announceable(payload, {ipc::MessageType::MidiOpenReply});
}

void midiSend(Bytes payload) {
    uint32_t wait = 0;
    uint64_t timeUs = 0;
    Bytes bytes;
    if (!ipc::decodeMidiSend(payload, wait, timeUs, bytes)) return;
    // The 12 bytes in front are as many as the 32-bit wait and the 64-bit time need, so a 3-byte
    // MIDI message makes a payload of 15.
    check(within(bytes, payload) && 12 + bytes.size() == payload.size(), "send bytes outside the payload");
    check(bytes.size() <= ipc::kMaxMidiSendBytes, "send carries more than one message may");
    const std::vector<uint8_t> again = ipc::encodeMidiSend(wait, timeUs, bytes);
    reencodes(payload, again, "send re-encodes to other bytes");
    uint32_t backWait = 0;
    uint64_t backTime = 0;
    Bytes backBytes;
    check(ipc::decodeMidiSend(again, backWait, backTime, backBytes) && backWait == wait && backTime == timeUs &&
              same(backBytes, bytes),
          "send decodes to other values");
    announceable(payload, {ipc::MessageType::MidiSend});
}

void midiReceive(Bytes payload) {
    uint32_t wait = 0, most = 0;
    if (!ipc::decodeMidiReceive(payload, wait, most)) return;
    // `most` counts pieces here, not bytes as in audioRead(), hence the different limit.
    check(most <= ipc::kMaxMidiPieces, "receive asks for more than a reply carries");
    const std::vector<uint8_t> again = ipc::encodeMidiReceive(wait, most);
    reencodes(payload, again, "receive re-encodes to other bytes");
    uint32_t backWait = 0, backMost = 0;
    check(ipc::decodeMidiReceive(again, backWait, backMost) && backWait == wait && backMost == most,
          "receive decodes to other values");
    announceable(payload, {ipc::MessageType::MidiReceive});
}

void midiReceiveReply(Bytes payload) {
    NTSTATUS s = 0;
    std::vector<midi::Received> pieces;
    if (!ipc::decodeMidiReceiveReply(payload, s, pieces)) return;
    // Pieces are records of one fixed size, however few of their bytes are in use, so the payload
    // length alone settles how many there are.
    check(8 + pieces.size() * ipc::kMidiPieceSize == payload.size(), "pieces do not account for the payload");
    // Checked before anything compares the bytes, because `length` is later the size given to
    // memcmp and a larger one would read past the piece.
    for (const midi::Received& p : pieces)
        check(p.length >= 1 && p.length <= midi::kMaxReceivedBytes, "a piece of no bytes or more than a packet's");
    const std::vector<uint8_t> again = ipc::encodeMidiReceiveReply(s, pieces);
    // Since a short piece still fills its record, this also pins the unused rest: it must hold
    // what the encoder writes there, or the bytes differ.
    reencodes(payload, again, "receive reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    std::vector<midi::Received> back;
    check(ipc::decodeMidiReceiveReply(again, backStatus, back) && backStatus == s && back.size() == pieces.size(),
          "receive reply decodes to another count");
    // Only the first `length` bytes of each piece are compared, as the rest of the array carries
    // no data.
    for (size_t i = 0; i < back.size(); ++i)
        check(back[i].timeUs == pieces[i].timeUs && back[i].length == pieces[i].length &&
                  std::memcmp(back[i].bytes, pieces[i].bytes, back[i].length) == 0,
              "receive reply decodes to another piece");
    announceable(payload, {ipc::MessageType::MidiReceiveReply});
}

void midiCountersReply(Bytes payload) {
    NTSTATUS s = 0;
    midi::Counters counters;
    if (!ipc::decodeMidiCountersReply(payload, s, counters)) return;
    const std::vector<uint8_t> again = ipc::encodeMidiCountersReply(s, counters);
    reencodes(payload, again, "MIDI counters reply re-encodes to other bytes");
    NTSTATUS backStatus = 0;
    midi::Counters back;
    check(ipc::decodeMidiCountersReply(again, backStatus, back) && backStatus == s && back == counters,
          "MIDI counters reply decodes to other values");
    announceable(payload, {ipc::MessageType::MidiCountersReply});
}

// By the first byte; the corpus files start with these numbers.
constexpr void (*kDecoders[])(Bytes) = {
    header,              // 0
    list,                // 1
    listReply,           // 2
    create,              // 3
    deviceControl,       // 4
    status,              // 5
    deviceControlReply,  // 6
    audioOpen,           // 7
    audioOpenReply,      // 8
    audioWrite,          // 9
    audioWriteReply,     // 10
    audioRead,           // 11
    audioReadReply,      // 12
    audioDrain,          // 13
    audioCountersReply,  // 14
    midiPortsReply,      // 15
    midiOpen,            // 16
    midiOpenReply,       // 17
    midiSend,            // 18
    midiReceive,         // 19
    midiReceiveReply,    // 20
    midiCountersReply,   // 21
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte, and reading data[0] would already be out of bounds.
    if (size == 0) return 0;
    // The remainder makes any first byte valid: with 22 entries, 22 selects header again and 255
    // selects 13, audioDrain. New decoders go at the end of the table, so that the numbers already
    // in use keep their meaning. A one-byte input gives its decoder an empty payload.
    kDecoders[data[0] % std::size(kDecoders)](Bytes(data + 1, size - 1));
    return 0;
}
