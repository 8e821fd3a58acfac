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

enum class MessageType : uint16_t {
    ListInterfaces = 1,           // [category GUID]          -> ListReply
    Create = 2,                   // symbolic link bytes      -> CreateReply; the connection is the file from then on
    DeviceControl = 3,            // code, input length, input, output buffer -> DeviceControlReply
    Close = 4,                    // nothing                  -> CloseReply; the host then hangs up
    ListReply = 0x8001,           // status, count, interfaces
    CreateReply = 0x8002,         // status
    DeviceControlReply = 0x8003,  // status, bytes returned, output buffer
    CloseReply = 0x8004,          // status
};

const char* toString(MessageType type);
// The reply type a request is answered with.
MessageType replyTo(MessageType request);

struct Header {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    MessageType type = MessageType::ListInterfaces;
    uint32_t flags = 0;      // none defined yet; must be 0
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

std::vector<uint8_t> encodeStatus(NTSTATUS status);
bool decodeStatus(std::span<const uint8_t> payload, NTSTATUS& status);

std::vector<uint8_t> encodeDeviceControlReply(NTSTATUS status, uint32_t bytesReturned, std::span<const uint8_t> output);
bool decodeDeviceControlReply(std::span<const uint8_t> payload, NTSTATUS& status, uint32_t& bytesReturned,
                              std::span<const uint8_t>& output);

}  // namespace ipc
