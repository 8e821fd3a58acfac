// Encoding and checking of the host's messages. Byte order is spelled out
// field by field, so the format does not depend on the compiler's layout.
#include "platform/ipc/protocol.h"

#include <algorithm>
#include <cstring>

namespace ipc {

namespace {

// What each type may carry. Only the kernel's calls into a client carry
// descriptors, as many as their rule says (or none, where they are
// optional); a peer that sends others is broken, and what it sent is closed.
struct TypeRule {
    // The number on the wire that ruleFor looks for; each type has one row.
    MessageType type;
    const char* name;
    // Both bounds are inclusive and count payload bytes without the header. Where they are equal
    // the payload has a fixed size, which must match what the type's encoder writes.
    uint32_t minPayload;
    uint32_t maxPayload;
    // An exact count, not an upper limit; decodeHeader relaxes it to "this many or 0" where
    // descriptorsOptional is set.
    uint32_t descriptors;
    bool descriptorsOptional = false;  // 0 descriptors is allowed too
};

// A type without a row here is refused as BadType, so a new message needs one before any peer can
// receive it. The order of rows does not matter. Fixed sizes are sums of encoded fields:
// audio-counters-reply is 4 for the status, 8 + 8 for the two frame totals and 4 + 4 for the rest,
// 28 in all. The lower bound of device-changed is event 4, GUID 16, name length 2 and at least one
// byte of link.
constexpr TypeRule kRules[] = {
    {MessageType::ListInterfaces, "list-interfaces", 0, 16, 0},
    {MessageType::Create, "create", 1, kMaxNameLength, 0},
    {MessageType::DeviceControl, "device-control", 8, kMaxPayload, 0},
    {MessageType::Close, "close", 0, 0, 0},
    {MessageType::ListReply, "list-reply", 8, kMaxPayload, 0},
    {MessageType::CreateReply, "create-reply", 4, 4, 0},
    {MessageType::DeviceControlReply, "device-control-reply", 8, kMaxPayload, 0},
    {MessageType::CloseReply, "close-reply", 4, 4, 0},
    {MessageType::AudioOpen, "audio-open", 16, 16, 0},
    {MessageType::AudioStart, "audio-start", 0, 0, 0},
    {MessageType::AudioWrite, "audio-write", 4, 4 + kMaxAudioBytes, 0},
    {MessageType::AudioRead, "audio-read", 8, 8, 0},
    {MessageType::AudioDrain, "audio-drain", 4, 4, 0},
    {MessageType::AudioCounters, "audio-counters", 0, 0, 0},
    {MessageType::AudioClose, "audio-close", 0, 0, 0},
    {MessageType::AudioOpenReply, "audio-open-reply", 24, 24, 0},
    {MessageType::AudioStartReply, "audio-start-reply", 4, 4, 0},
    {MessageType::AudioWriteReply, "audio-write-reply", 8, 8, 0},
    {MessageType::AudioReadReply, "audio-read-reply", 4, 4 + kMaxAudioBytes, 0},
    {MessageType::AudioDrainReply, "audio-drain-reply", 4, 4, 0},
    {MessageType::AudioCountersReply, "audio-counters-reply", 28, 28, 0},
    {MessageType::AudioCloseReply, "audio-close-reply", 4, 4, 0},
    {MessageType::SimulatedDevice, "simulated-device", 6, 6 + kMaxNameLength, 0},
    {MessageType::SimulatedDeviceReply, "simulated-device-reply", 6, 6 + kMaxNameLength, 0},
    {MessageType::WatchDevices, "watch-devices", 0, 0, 0},
    {MessageType::WatchDevicesReply, "watch-devices-reply", 4, 4, 0},
    {MessageType::DeviceChanged, "device-changed", 4 + 16 + 3, 4 + 16 + 2 + kMaxNameLength, 0},
    {MessageType::Refused, "refused", 4, 4, 0},
    {MessageType::MapView, "map-view", 16, 16, 1},
    {MessageType::UnmapView, "unmap-view", 16, 16, 0},
    {MessageType::ReferenceHandle, "reference-handle", 8, 8, 0},
    {MessageType::MapViewReply, "map-view-reply", 8, 8, 0},
    {MessageType::UnmapViewReply, "unmap-view-reply", 4, 4, 0},
    {MessageType::ReferenceHandleReply, "reference-handle-reply", 4, 4, 1, true},
};

// Takes the raw number rather than the enum, so a value straight off the wire can be looked up
// before it is known to name a type. The result points into the constant table and stays valid;
// null means the type is unknown.
const TypeRule* ruleFor(uint16_t type) {
    for (const TypeRule& rule : kRules)
        if (uint16_t(rule.type) == type) return &rule;
    return nullptr;
}

// Builds a payload by appending fields in the order of the calls, without padding or tags. The
// matching decoder must therefore read the same fields in the same order and widths.
class Writer {
public:
    void u16(uint16_t v) {
        // Low byte first: 0x1234 goes out as 34 12.
        bytes_.push_back(uint8_t(v));
        bytes_.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(uint8_t(v >> shift));
    }
    void u64(uint64_t v) {
        // The low half goes first, so that the eight bytes together are little-endian too.
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    // Sixteen bytes: the three integer fields are little-endian, while Data4 is a byte array and
    // goes out as it stands.
    void guid(const GUID& g) {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        raw(std::span<const uint8_t>(g.Data4, 8));
    }
    void raw(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // A 16-bit byte count, then the bytes with no terminator. The count would wrap for a string of
    // 65536 bytes or more and no longer match what follows, so callers first hold the string to
    // kMaxNameLength, which Reader::text demands as well.
    void text(const std::string& s) {
        u16(uint16_t(s.size()));
        raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    size_t size() const { return bytes_.size(); }
    // Moves the bytes out, so this is the last call on a writer.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reads fields off a span; every read past the end fails and keeps failing.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool u16(uint16_t& v) {
        if (!need(2)) return false;
        // The shift binds tighter than the or: bytes 34 12 give 0x12 << 8 | 0x34, which is 0x1234.
        v = uint16_t(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (!need(4)) return false;
        v = 0;
        // Runs from the highest byte down. The bytes 56 4C 4D 4F build up as 4F, 4F4D, 4F4D4C and
        // finally 4F4D4C56, which is kMagic.
        for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[at_ + size_t(i)];
        at_ += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t low = 0, high = 0;
        // Asking for all eight bytes first keeps a short span from losing its low half to a read
        // that then fails.
        if (!need(8) || !u32(low) || !u32(high)) return false;
        v = uint64_t(high) << 32 | low;
        return true;
    }
    bool guid(GUID& g) {
        // The last need(8) guards the memcpy below, which checks nothing itself.
        if (!u32(g.Data1) || !u16(g.Data2) || !u16(g.Data3) || !need(8)) return false;
        std::memcpy(g.Data4, bytes_.data() + at_, 8);
        at_ += 8;
        return true;
    }
    // A name: bounded, and free of NULs so it reads the same as a C string.
    bool text(std::string& s) {
        uint16_t length = 0;
        // The length is held to the limit and to the bytes left before anything is touched. A
        // length of 0 is accepted and gives an empty string; a caller that needs a name must check
        // for that, as decodeDeviceChanged does.
        if (!u16(length) || length > kMaxNameLength || !need(length)) return false;
        const auto* begin = bytes_.data() + at_;
        if (std::find(begin, begin + length, uint8_t(0)) != begin + length) return false;
        // Copies, so the string may outlive the payload, unlike the spans that rest() hands out.
        s.assign(reinterpret_cast<const char*>(begin), length);
        at_ += length;
        return true;
    }
    // A view into the payload, not a copy: it is valid only as long as the payload's buffer. It
    // may be empty, and it uses up the reader, so atEnd() holds afterwards.
    std::span<const uint8_t> rest() {
        std::span<const uint8_t> r = bytes_.subspan(at_);
        at_ = bytes_.size();
        return r;
    }
    // Decoders of payloads with a known end finish with this, so that bytes left over make the
    // message malformed instead of being ignored.
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    // at_ never passes the size, so the subtraction cannot wrap, while a sum of at_ and n could.
    bool need(size_t n) const { return bytes_.size() - at_ >= n; }

    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace

const char* toString(MessageType type) {
    const TypeRule* rule = ruleFor(uint16_t(type));
    return rule ? rule->name : "unknown";
}

// Setting the top bit makes the reply: MapView 0x20 becomes MapViewReply 0x8020. New request and
// reply pairs must keep to this numbering. No request may be numbered 0, since its reply would be
// 0x8000, which is Refused.
MessageType replyTo(MessageType request) { return MessageType(uint16_t(request) | 0x8000); }

const char* toString(HeaderCheck check) {
    switch (check) {
        case HeaderCheck::Ok: return "ok";
        case HeaderCheck::BadMagic: return "bad magic";
        case HeaderCheck::BadVersion: return "unsupported version";
        case HeaderCheck::BadType: return "unknown message type";
        case HeaderCheck::BadFlags: return "unknown flags";
        case HeaderCheck::BadLength: return "payload length out of bounds";
        case HeaderCheck::BadDescriptorCount: return "descriptors the message may not carry";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a new enumerator has no text.
    return "?";
}

// The widths add up to kHeaderSize: 4 + 2 + 2 and four times 4 make 24. The copy below fills `out`
// exactly because of that, so a change to the fields must also change kHeaderSize and the reads in
// decodeHeader.
void encodeHeader(const Header& header, std::span<uint8_t, kHeaderSize> out) {
    Writer w;
    w.u32(header.magic);
    w.u16(header.version);
    w.u16(uint16_t(header.type));
    w.u32(header.flags);
    w.u32(header.requestId);
    w.u32(header.payloadLength);
    w.u32(header.descriptorCount);
    const std::vector<uint8_t> bytes = w.take();
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

// Fills `out` before judging it, so after any result but Ok its fields hold whatever the peer sent
// and may serve only for a message about the failure.
HeaderCheck decodeHeader(std::span<const uint8_t, kHeaderSize> bytes, Header& out) {
    Reader r{std::span<const uint8_t>(bytes)};
    uint16_t type = 0;
    // The results of these reads can be ignored, because the span's fixed size covers every field.
    r.u32(out.magic);
    r.u16(out.version);
    r.u16(type);
    r.u32(out.flags);
    r.u32(out.requestId);
    r.u32(out.payloadLength);
    r.u32(out.descriptorCount);
    // The enum has a fixed underlying type, so it can hold a number that names no type; the lookup
    // below sorts those out.
    out.type = MessageType(type);
    // Magic and version come first, as the other fields mean nothing in another format. The type
    // must come before the length and the descriptor count, whose limits are taken from its rule.
    if (out.magic != kMagic) return HeaderCheck::BadMagic;
    if (out.version != kVersion) return HeaderCheck::BadVersion;
    const TypeRule* rule = ruleFor(type);
    if (!rule) return HeaderCheck::BadType;
    if (out.flags != 0) return HeaderCheck::BadFlags;
    // This judges the length the header claims, before any payload is looked at. A Create claiming
    // 0 or 1025 bytes fails here, one claiming 1 to 1024 passes.
    if (out.payloadLength < rule->minPayload || out.payloadLength > rule->maxPayload) return HeaderCheck::BadLength;
    // MapView must announce exactly one descriptor, while ReferenceHandleReply may announce one or
    // none.
    if (out.descriptorCount != rule->descriptors && !(rule->descriptorsOptional && out.descriptorCount == 0))
        return HeaderCheck::BadDescriptorCount;
    return HeaderCheck::Ok;
}

// A null category gives an empty payload, which decodeList turns back into an empty optional.
std::vector<uint8_t> encodeList(const GUID* category) {
    Writer w;
    if (category) w.guid(*category);
    return w.take();
}

bool decodeList(std::span<const uint8_t> payload, std::optional<GUID>& category) {
    category.reset();
    if (payload.empty()) return true;
    Reader r(payload);
    GUID g{};
    // The header's rule lets through any length from 0 to 16; lengths of 1 to 15 are refused here,
    // where the GUID does not fit.
    if (!r.guid(g) || !r.atEnd()) return false;
    category = g;
    return true;
}

std::vector<uint8_t> encodeListReply(NTSTATUS status, const std::vector<win::PublishedInterface>& interfaces) {
    // The entries are gathered apart because their count, known only after the loop, goes in front
    // of them.
    Writer entries;
    uint32_t count = 0;
    for (const win::PublishedInterface& entry : interfaces) {
        // One overlong name would make decodeListReply refuse the whole list, so only its entry is
        // dropped.
        if (entry.symbolicLink.size() > kMaxNameLength || entry.instanceId.size() > kMaxNameLength ||
            entry.serviceName.size() > kMaxNameLength)
            continue;
        // The GUID's 16 bytes, three 2-byte name lengths, and the names. This must equal what the
        // four calls below append, or the limit check would be off.
        const size_t entrySize =
            16 + 6 + entry.symbolicLink.size() + entry.instanceId.size() + entry.serviceName.size();
        // The 8 is the status and the count still to go in front. The first entry that does not
        // fit ends the list, even if a shorter one follows. With three names of 1024 bytes an
        // entry takes 3094 bytes, so 338 of them fit.
        if (8 + entries.size() + entrySize > kMaxPayload) break;
        entries.guid(entry.category);
        entries.text(entry.symbolicLink);
        entries.text(entry.instanceId);
        entries.text(entry.serviceName);
        ++count;
    }
    Writer w;
    w.u32(uint32_t(status));
    w.u32(count);
    w.raw(entries.take());
    return w.take();
}

bool decodeListReply(std::span<const uint8_t> payload, NTSTATUS& status, std::vector<win::PublishedInterface>& out) {
    // Cleared first, so entries from an earlier call never mix with these. After a failure it may
    // hold the entries read so far, which the caller must not use.
    out.clear();
    Reader r(payload);
    uint32_t rawStatus = 0, count = 0;
    if (!r.u32(rawStatus) || !r.u32(count)) return false;
    status = NTSTATUS(rawStatus);
    // Each entry takes at least 22 bytes: a count the payload cannot hold is a lie.
    if (count > payload.size() / 22) return false;
    // The check above is slightly loose, since the size includes the 8 leading bytes: a 44-byte
    // payload may claim 2 entries with room for only one. The reads in the loop catch the second.
    for (uint32_t i = 0; i < count; ++i) {
        win::PublishedInterface entry;
        if (!r.guid(entry.category) || !r.text(entry.symbolicLink) || !r.text(entry.instanceId) ||
            !r.text(entry.serviceName))
            return false;
        out.push_back(std::move(entry));
    }
    return r.atEnd();
}

std::vector<uint8_t> encodeCreate(const std::string& symbolicLink) {
    // No length prefix: the link is the whole payload, so the header's payload length is its
    // length. Nothing is checked here; decodeCreate refuses an empty link, one above
    // kMaxNameLength and one with a NUL.
    return {symbolicLink.begin(), symbolicLink.end()};
}

bool decodeCreate(std::span<const uint8_t> payload, std::string& symbolicLink) {
    if (payload.empty() || payload.size() > kMaxNameLength) return false;
    // A NUL would make the link read shorter as a C string than as a std::string, so two users of
    // it could see different names.
    if (std::find(payload.begin(), payload.end(), uint8_t(0)) != payload.end()) return false;
    symbolicLink.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    return true;
}

// Only the input's length is sent; the output is whatever follows it. The two together must stay
// within kMaxControlBytes, or the payload exceeds its type's limit and the receiver refuses the
// header.
std::vector<uint8_t> encodeDeviceControl(uint32_t ioControlCode, std::span<const uint8_t> input,
                                         std::span<const uint8_t> output) {
    Writer w;
    w.u32(ioControlCode);
    w.u32(uint32_t(input.size()));
    w.raw(input);
    w.raw(output);
    return w.take();
}

// Both spans point into `payload` and are valid only as long as its buffer.
bool decodeDeviceControl(std::span<const uint8_t> payload, uint32_t& ioControlCode, std::span<const uint8_t>& input,
                         std::span<const uint8_t>& output) {
    Reader r(payload);
    uint32_t inputLength = 0;
    if (!r.u32(ioControlCode) || !r.u32(inputLength)) return false;
    const std::span<const uint8_t> buffers = r.rest();
    // With 20 payload bytes, 12 remain after the two numbers: an input length of 5 leaves 7 bytes
    // of output, 12 leaves none, and 13 is refused. Without this check first() would be called
    // beyond the span's end.
    if (inputLength > buffers.size()) return false;
    input = buffers.first(inputLength);
    output = buffers.subspan(inputLength);
    return true;
}

const char* toString(RefusalReason reason) {
    switch (reason) {
        case RefusalReason::Busy: return "busy";
        case RefusalReason::OtherUser: return "another user";
    }
    return "?";
}

std::vector<uint8_t> encodeRefused(RefusalReason reason) {
    Writer w;
    w.u32(uint32_t(reason));
    return w.take();
}

bool decodeRefused(std::span<const uint8_t> payload, RefusalReason& reason) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.atEnd()) return false;
    // Checked as a number before the cast, so `reason` is written only with a defined value.
    if (raw != uint32_t(RefusalReason::Busy) && raw != uint32_t(RefusalReason::OtherUser)) return false;
    reason = RefusalReason(raw);
    return true;
}

// NTSTATUS is signed; the cast keeps its bits and decodeStatus casts them back, so error codes
// with the top bit set survive the trip.
std::vector<uint8_t> encodeStatus(NTSTATUS status) {
    Writer w;
    w.u32(uint32_t(status));
    return w.take();
}

bool decodeStatus(std::span<const uint8_t> payload, NTSTATUS& status) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.atEnd()) return false;
    status = NTSTATUS(raw);
    return true;
}

std::vector<uint8_t> encodeSimulatedDevice(SimulatedDeviceAction action, const std::string& variant) {
    Writer w;
    w.u32(uint32_t(action));
    // Cut by bytes to the longest name that Reader::text accepts; anything beyond is lost without
    // notice.
    w.text(variant.substr(0, kMaxNameLength));
    return w.take();
}

bool decodeSimulatedDevice(std::span<const uint8_t> payload, SimulatedDeviceAction& action, std::string& variant) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.text(variant) || !r.atEnd()) return false;
    if (raw != uint32_t(SimulatedDeviceAction::Unplug) && raw != uint32_t(SimulatedDeviceAction::Plug)) return false;
    action = SimulatedDeviceAction(raw);
    // Both outputs are already written when an unplug with a variant fails here, so they may be
    // used only after true.
    return action == SimulatedDeviceAction::Plug || variant.empty();
}

std::vector<uint8_t> encodeSimulatedDeviceReply(NTSTATUS status, const std::string& line) {
    Writer w;
    w.u32(uint32_t(status));
    w.text(line.substr(0, kMaxNameLength));
    return w.take();
}

bool decodeSimulatedDeviceReply(std::span<const uint8_t> payload, NTSTATUS& status, std::string& line) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.text(line) || !r.atEnd()) return false;
    status = NTSTATUS(raw);
    return true;
}

std::vector<uint8_t> encodeDeviceChanged(const DeviceChange& change) {
    Writer w;
    w.u32(uint32_t(change.event));
    w.guid(change.category);
    // A link above the limit is cut, not refused, and then no longer names the same interface. An
    // empty one is encoded, but the receiver refuses it.
    w.text(change.symbolicLink.substr(0, kMaxNameLength));
    return w.take();
}

bool decodeDeviceChanged(std::span<const uint8_t> payload, DeviceChange& change) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.guid(change.category) || !r.text(change.symbolicLink) || !r.atEnd()) return false;
    if (raw != uint32_t(DeviceEvent::Arrived) && raw != uint32_t(DeviceEvent::Removed)) return false;
    change.event = DeviceEvent(raw);
    // A change must name its interface. The header's minimum length already implies one byte of
    // link; this keeps the rule for payloads decoded on their own.
    return !change.symbolicLink.empty();
}

std::vector<uint8_t> encodeDeviceControlReply(NTSTATUS status, uint32_t bytesReturned,
                                              std::span<const uint8_t> output) {
    Writer w;
    w.u32(uint32_t(status));
    // The decoder refuses a count larger than the output, so it is cut here: 64 bytes returned
    // with a 16-byte buffer goes out as 16. The buffer itself is still sent whole, past the count
    // too.
    w.u32(std::min<uint32_t>(bytesReturned, uint32_t(output.size())));
    w.raw(output);
    return w.take();
}

bool decodeDeviceControlReply(std::span<const uint8_t> payload, NTSTATUS& status, uint32_t& bytesReturned,
                              std::span<const uint8_t>& output) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !r.u32(bytesReturned)) return false;
    status = NTSTATUS(raw);
    output = r.rest();
    return bytesReturned <= output.size();
}

namespace {

// Twelve bytes, shared by the open request and its reply; getFormat must read the fields in this
// order.
void putFormat(Writer& w, const audio::Format& format) {
    w.u32(format.rate);
    w.u32(format.channels);
    w.u32(format.bitsPerSample);
}

bool getFormat(Reader& r, audio::Format& format) {
    // && runs left to right and stops at the first failure, which is what keeps the reads in wire
    // order. The decoders below chain their reads the same way, so a failure can leave some
    // outputs written.
    return r.u32(format.rate) && r.u32(format.channels) && r.u32(format.bitsPerSample);
}

// The status a reply leads with.
bool getStatus(Reader& r, NTSTATUS& status) {
    uint32_t raw = 0;
    if (!r.u32(raw)) return false;
    status = NTSTATUS(raw);
    return true;
}

}  // namespace

std::vector<uint8_t> encodeAudioOpen(audio::Direction direction, const audio::Format& format) {
    Writer w;
    w.u32(uint32_t(direction));
    putFormat(w, format);
    return w.take();
}

bool decodeAudioOpen(std::span<const uint8_t> payload, audio::Direction& direction, audio::Format& format) {
    Reader r(payload);
    uint32_t raw = 0;
    if (!r.u32(raw) || !getFormat(r, format) || !r.atEnd()) return false;
    // Only the direction is judged; the format's three numbers are handed on as sent.
    if (raw != uint32_t(audio::Direction::Render) && raw != uint32_t(audio::Direction::Capture)) return false;
    direction = audio::Direction(raw);
    return true;
}

std::vector<uint8_t> encodeAudioOpenReply(NTSTATUS status, const audio::StreamInfo& info) {
    Writer w;
    w.u32(uint32_t(status));
    putFormat(w, info.format);
    w.u32(info.framesPerPeriod);
    w.u32(info.queueFrames);
    return w.take();
}

bool decodeAudioOpenReply(std::span<const uint8_t> payload, NTSTATUS& status, audio::StreamInfo& info) {
    Reader r(payload);
    return getStatus(r, status) && getFormat(r, info.format) && r.u32(info.framesPerPeriod) &&
           r.u32(info.queueFrames) && r.atEnd();
}

std::vector<uint8_t> encodeAudioWrite(uint32_t waitMs, std::span<const uint8_t> data) {
    Writer w;
    w.u32(waitMs);
    // The data is not cut here, unlike in encodeAudioReadReply: the caller must keep it within
    // kMaxAudioBytes, or decodeAudioWrite refuses it.
    w.raw(data);
    return w.take();
}

bool decodeAudioWrite(std::span<const uint8_t> payload, uint32_t& waitMs, std::span<const uint8_t>& data) {
    Reader r(payload);
    if (!r.u32(waitMs)) return false;
    // Points into the payload, without a copy. A payload of just the wait gives an empty span,
    // which is accepted.
    data = r.rest();
    return data.size() <= kMaxAudioBytes;
}

std::vector<uint8_t> encodeAudioWriteReply(NTSTATUS status, uint32_t accepted) {
    Writer w;
    w.u32(uint32_t(status));
    w.u32(accepted);
    return w.take();
}

bool decodeAudioWriteReply(std::span<const uint8_t> payload, NTSTATUS& status, uint32_t& accepted) {
    Reader r(payload);
    return getStatus(r, status) && r.u32(accepted) && r.atEnd();
}

std::vector<uint8_t> encodeAudioRead(uint32_t waitMs, uint32_t maxBytes) {
    Writer w;
    w.u32(waitMs);
    w.u32(maxBytes);
    return w.take();
}

bool decodeAudioRead(std::span<const uint8_t> payload, uint32_t& waitMs, uint32_t& maxBytes) {
    Reader r(payload);
    // The limit on maxBytes ensures that the answer fits: the 4-byte status and kMaxAudioBytes
    // make 1048572 bytes, within kMaxPayload.
    return r.u32(waitMs) && r.u32(maxBytes) && r.atEnd() && maxBytes <= kMaxAudioBytes;
}

std::vector<uint8_t> encodeAudioReadReply(NTSTATUS status, std::span<const uint8_t> data) {
    Writer w;
    w.u32(uint32_t(status));
    // A last bound that keeps the reply decodable; bytes beyond it are dropped, so a caller must
    // not offer more than it can lose.
    w.raw(data.first(std::min<size_t>(data.size(), kMaxAudioBytes)));
    return w.take();
}

bool decodeAudioReadReply(std::span<const uint8_t> payload, NTSTATUS& status, std::span<const uint8_t>& data) {
    Reader r(payload);
    if (!getStatus(r, status)) return false;
    data = r.rest();
    return data.size() <= kMaxAudioBytes;
}

std::vector<uint8_t> encodeAudioDrain(uint32_t waitMs) {
    Writer w;
    w.u32(waitMs);
    return w.take();
}

bool decodeAudioDrain(std::span<const uint8_t> payload, uint32_t& waitMs) {
    Reader r(payload);
    return r.u32(waitMs) && r.atEnd();
}

std::vector<uint8_t> encodeAudioCountersReply(NTSTATUS status, const audio::StreamCounters& counters) {
    Writer w;
    w.u32(uint32_t(status));
    w.u64(counters.frames);
    w.u64(counters.gapFrames);
    w.u32(counters.queuedFrames);
    w.u32(counters.periods);
    return w.take();
}

bool decodeAudioCountersReply(std::span<const uint8_t> payload, NTSTATUS& status, audio::StreamCounters& counters) {
    Reader r(payload);
    return getStatus(r, status) && r.u64(counters.frames) && r.u64(counters.gapFrames) &&
           r.u32(counters.queuedFrames) && r.u32(counters.periods) && r.atEnd();
}

// The kernel's calls into a client process ------------------------------------------------

namespace {

// The common shape of MapView and UnmapView: 16 bytes, the first value first.
std::vector<uint8_t> twoU64(uint64_t a, uint64_t b) {
    Writer w;
    w.u64(a);
    w.u64(b);
    return w.take();
}

bool decodeTwoU64(std::span<const uint8_t> payload, uint64_t& a, uint64_t& b) {
    Reader r(payload);
    return r.u64(a) && r.u64(b) && r.atEnd();
}

}  // namespace

std::vector<uint8_t> encodeMapView(uint64_t fileOffset, uint64_t bytes) { return twoU64(fileOffset, bytes); }
bool decodeMapView(std::span<const uint8_t> payload, uint64_t& fileOffset, uint64_t& bytes) {
    // A view of no bytes is malformed. The outputs are written before this check, so they count
    // only after true.
    return decodeTwoU64(payload, fileOffset, bytes) && bytes != 0;
}

std::vector<uint8_t> encodeUnmapView(uint64_t address, uint64_t bytes) { return twoU64(address, bytes); }
bool decodeUnmapView(std::span<const uint8_t> payload, uint64_t& address, uint64_t& bytes) {
    // Unlike in decodeMapView, a length of 0 decodes here and is left to the caller.
    return decodeTwoU64(payload, address, bytes);
}

std::vector<uint8_t> encodeU64(uint64_t value) {
    Writer w;
    w.u64(value);
    return w.take();
}

bool decodeU64(std::span<const uint8_t> payload, uint64_t& value) {
    Reader r(payload);
    // Zero decodes like any other value; MapViewReply depends on this, as it is how the client
    // says that nothing was mapped.
    return r.u64(value) && r.atEnd();
}

}  // namespace ipc
