// The wire format between user-mode programs and the velmowdm host: a fixed
// little-endian header, then the payload; descriptors (memfd, eventfd) may
// travel beside a message as SCM_RIGHTS, counted in the header.
//
// Pure encoding and checking, no sockets: any thread may call, nothing here
// blocks. Every decoder takes outside input and never reads past its span; a
// failed decode means the peer is broken and its connection is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio_link.h"
#include "platform/win/kernel_link.h"

namespace ipc {

inline constexpr uint32_t kMagic = 0x4F4D4C56;  // the bytes "VLMO" on the wire
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 24;
inline constexpr uint32_t kMaxPayload = 1u << 20;
inline constexpr uint32_t kMaxDescriptors = 4;
// Symbolic links, instance ids and service names; longer ones are refused.
inline constexpr size_t kMaxNameLength = 1024;
// A device control's input and output buffers together, so that its
// request and its reply both fit a message.
inline constexpr uint32_t kMaxControlBytes = kMaxPayload - 8;
// The audio one write carries, or one read brings back; larger ones take
// several messages.
inline constexpr uint32_t kMaxAudioBytes = kMaxPayload - 8;
// The longest wait one audio message may ask of the host, so that its reply
// comes well within any peer's message timeout; longer waits take several.
inline constexpr uint32_t kMaxAudioWaitMs = 1000;

enum class MessageType : uint16_t {
    ListInterfaces = 1,             // [category GUID]          -> ListReply
    Create = 2,                     // symbolic link bytes      -> CreateReply; the connection is the file from then on
    DeviceControl = 3,              // code, input length, input, output buffer -> DeviceControlReply
    Close = 4,                      // nothing                  -> CloseReply; the host then hangs up
    AudioOpen = 5,                  // direction, format        -> AudioOpenReply; the connection is the stream then
    AudioStart = 6,                 // nothing                  -> AudioStartReply
    AudioWrite = 7,                 // wait, audio bytes        -> AudioWriteReply (render streams)
    AudioRead = 8,                  // wait, most bytes         -> AudioReadReply (capture streams)
    AudioDrain = 9,                 // wait                     -> AudioDrainReply (render streams)
    AudioCounters = 10,             // nothing                  -> AudioCountersReply
    AudioClose = 11,                // nothing                  -> AudioCloseReply; the host then hangs up
    SimulatedDevice = 12,           // action, variant name     -> SimulatedDeviceReply; the host then hangs up
    WatchDevices = 13,              // nothing                  -> WatchDevicesReply; DeviceChanged from then on
    ListReply = 0x8001,             // status, count, interfaces
    CreateReply = 0x8002,           // status
    DeviceControlReply = 0x8003,    // status, bytes returned, output buffer
    CloseReply = 0x8004,            // status
    AudioOpenReply = 0x8005,        // status, stream info
    AudioStartReply = 0x8006,       // status
    AudioWriteReply = 0x8007,       // status, bytes accepted
    AudioReadReply = 0x8008,        // status, audio bytes
    AudioDrainReply = 0x8009,       // status
    AudioCountersReply = 0x800A,    // status, counters
    AudioCloseReply = 0x800B,       // status
    SimulatedDeviceReply = 0x800C,  // status, one line saying what was done or why not
    WatchDevicesReply = 0x800D,     // status
    // The kernel's calls into a client process, sent by the host on a file's
    // connection while it carries that file's device control; the client
    // answers each before the control's reply comes.
    MapView = 0x20,                 // file offset, bytes; the memory file beside it -> MapViewReply
    UnmapView = 0x21,               // address, bytes            -> UnmapViewReply
    ReferenceHandle = 0x22,         // handle                    -> ReferenceHandleReply
    MapViewReply = 0x8020,          // address (0: not mapped)
    UnmapViewReply = 0x8021,        // status
    ReferenceHandleReply = 0x8022,  // status; on success the event's eventfd beside it
    // Sent by the host unasked, on a connection that watches devices: a
    // published interface arrived or went (request id 0).
    DeviceChanged = 0x4001,  // event, category GUID, symbolic link
    // Sent by the host instead of any reply, then it hangs up: why it will
    // not serve this connection.
    Refused = 0x8000,  // reason
};

enum class RefusalReason : uint32_t {
    Busy = 1,       // as many connections as it takes are being served
    OtherUser = 2,  // the peer is neither the host's user nor root
};
const char* toString(RefusalReason reason);

const char* toString(MessageType type);
// The reply type a request is answered with.
MessageType replyTo(MessageType request);

struct Header {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    MessageType type = MessageType::ListInterfaces;
    uint32_t flags = 0;      // none defined; must be 0
    uint32_t requestId = 0;  // chosen by the client, echoed by the reply
    uint32_t payloadLength = 0;
    uint32_t descriptorCount = 0;  // descriptors sent with the message
};

enum class HeaderCheck { Ok, BadMagic, BadVersion, BadType, BadFlags, BadLength, BadDescriptorCount };
const char* toString(HeaderCheck check);

void encodeHeader(const Header& header, std::span<uint8_t, kHeaderSize> out);
// Checks the header against the rules of its type (payload bounds, how many
// descriptors it may carry).
HeaderCheck decodeHeader(std::span<const uint8_t, kHeaderSize> bytes, Header& out);

// Payloads ------------------------------------------------------------------------

std::vector<uint8_t> encodeList(const GUID* category);
bool decodeList(std::span<const uint8_t> payload, std::optional<GUID>& category);

// Interfaces that would not fit a message are left out (none come near).
std::vector<uint8_t> encodeListReply(NTSTATUS status, const std::vector<win::PublishedInterface>& interfaces);
bool decodeListReply(std::span<const uint8_t> payload, NTSTATUS& status, std::vector<win::PublishedInterface>& out);

std::vector<uint8_t> encodeCreate(const std::string& symbolicLink);
bool decodeCreate(std::span<const uint8_t> payload, std::string& symbolicLink);

// The output buffer travels both ways, whole: a property's value is read
// from it (a SET) as well as written to it, and a driver may write to it
// even when the request fails. The reply's bytes-returned count is at most
// its size.
std::vector<uint8_t> encodeDeviceControl(uint32_t ioControlCode, std::span<const uint8_t> input,
                                         std::span<const uint8_t> output);
bool decodeDeviceControl(std::span<const uint8_t> payload, uint32_t& ioControlCode, std::span<const uint8_t>& input,
                         std::span<const uint8_t>& output);

std::vector<uint8_t> encodeRefused(RefusalReason reason);
// Only the reasons defined above decode.
bool decodeRefused(std::span<const uint8_t> payload, RefusalReason& reason);

std::vector<uint8_t> encodeStatus(NTSTATUS status);
bool decodeStatus(std::span<const uint8_t> payload, NTSTATUS& status);

std::vector<uint8_t> encodeDeviceControlReply(NTSTATUS status, uint32_t bytesReturned, std::span<const uint8_t> output);
bool decodeDeviceControlReply(std::span<const uint8_t> payload, NTSTATUS& status, uint32_t& bytesReturned,
                              std::span<const uint8_t>& output);

// The simulated device ---------------------------------------------------------
// Plugging and unplugging the host's simulated device at run time, through
// the bus's real arrival and removal paths. An unplug carries no variant.

enum class SimulatedDeviceAction : uint32_t {
    Unplug = 1,
    Plug = 2,
};

std::vector<uint8_t> encodeSimulatedDevice(SimulatedDeviceAction action, const std::string& variant);
// Only the actions defined above decode, and an unplug with a variant does not.
bool decodeSimulatedDevice(std::span<const uint8_t> payload, SimulatedDeviceAction& action, std::string& variant);

std::vector<uint8_t> encodeSimulatedDeviceReply(NTSTATUS status, const std::string& line);
bool decodeSimulatedDeviceReply(std::span<const uint8_t> payload, NTSTATUS& status, std::string& line);

// The kernel's calls into a client process --------------------------------------
// 64-bit offsets, sizes, addresses and handles.

std::vector<uint8_t> encodeMapView(uint64_t fileOffset, uint64_t bytes);
bool decodeMapView(std::span<const uint8_t> payload, uint64_t& fileOffset, uint64_t& bytes);
std::vector<uint8_t> encodeUnmapView(uint64_t address, uint64_t bytes);
bool decodeUnmapView(std::span<const uint8_t> payload, uint64_t& address, uint64_t& bytes);
// The address of a MapViewReply, the handle of a ReferenceHandle.
std::vector<uint8_t> encodeU64(uint64_t value);
bool decodeU64(std::span<const uint8_t> payload, uint64_t& value);

// Device changes -----------------------------------------------------------------

enum class DeviceEvent : uint32_t {
    Arrived = 1,
    Removed = 2,
};

struct DeviceChange {
    DeviceEvent event = DeviceEvent::Arrived;
    GUID category{};
    std::string symbolicLink;
};

std::vector<uint8_t> encodeDeviceChanged(const DeviceChange& change);
// Only the events defined above, and a link that is not empty, decode.
bool decodeDeviceChanged(std::span<const uint8_t> payload, DeviceChange& change);

// Audio streams -------------------------------------------------------------------
// Waits are milliseconds as the client asks them; the host caps them. A
// direction other than render or capture, or a read larger than a reply
// can carry, is malformed.

std::vector<uint8_t> encodeAudioOpen(audio::Direction direction, const audio::Format& format);
bool decodeAudioOpen(std::span<const uint8_t> payload, audio::Direction& direction, audio::Format& format);

std::vector<uint8_t> encodeAudioOpenReply(NTSTATUS status, const audio::StreamInfo& info);
bool decodeAudioOpenReply(std::span<const uint8_t> payload, NTSTATUS& status, audio::StreamInfo& info);

std::vector<uint8_t> encodeAudioWrite(uint32_t waitMs, std::span<const uint8_t> data);
bool decodeAudioWrite(std::span<const uint8_t> payload, uint32_t& waitMs, std::span<const uint8_t>& data);

std::vector<uint8_t> encodeAudioWriteReply(NTSTATUS status, uint32_t accepted);
bool decodeAudioWriteReply(std::span<const uint8_t> payload, NTSTATUS& status, uint32_t& accepted);

std::vector<uint8_t> encodeAudioRead(uint32_t waitMs, uint32_t maxBytes);
bool decodeAudioRead(std::span<const uint8_t> payload, uint32_t& waitMs, uint32_t& maxBytes);

std::vector<uint8_t> encodeAudioReadReply(NTSTATUS status, std::span<const uint8_t> data);
bool decodeAudioReadReply(std::span<const uint8_t> payload, NTSTATUS& status, std::span<const uint8_t>& data);

std::vector<uint8_t> encodeAudioDrain(uint32_t waitMs);
bool decodeAudioDrain(std::span<const uint8_t> payload, uint32_t& waitMs);

std::vector<uint8_t> encodeAudioCountersReply(NTSTATUS status, const audio::StreamCounters& counters);
bool decodeAudioCountersReply(std::span<const uint8_t> payload, NTSTATUS& status, audio::StreamCounters& counters);

}  // namespace ipc
