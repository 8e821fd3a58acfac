// Small helpers every request handler uses to end a control transfer: stall,
// no answer, or a data stage of so many bytes. Keeps "answer min(wLength, size)"
// in one place so no handler can overrun the host's buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/usb/device_backend.h"

namespace device {

inline usb::ControlOutcome stalled() { return {usb::TransferResult::Stall, 0}; }
inline usb::ControlOutcome unanswered() { return {usb::TransferResult::NoResponse, 0}; }
inline usb::ControlOutcome completed(uint32_t length = 0) { return {usb::TransferResult::Ok, length}; }

// An IN data stage: copies as much of `payload` as the host asked for.
inline usb::ControlOutcome reply(std::span<uint8_t> out, std::span<const uint8_t> payload) {
    const size_t n = std::min(out.size(), payload.size());
    if (n != 0) {
        std::memcpy(out.data(), payload.data(), n);
    }
    return completed(static_cast<uint32_t>(n));
}

// bmRequestType fields (USB 2.0, 9.3).
inline constexpr uint8_t kRequestTypeMask = 0x60;
inline constexpr uint8_t kStandard = 0x00;
inline constexpr uint8_t kClass = 0x20;
inline constexpr uint8_t kVendor = 0x40;
inline constexpr uint8_t kRecipientMask = 0x1F;
inline constexpr uint8_t kToDevice = 0x00;
inline constexpr uint8_t kToInterface = 0x01;
inline constexpr uint8_t kToEndpoint = 0x02;

inline uint8_t requestType(const usb::SetupPacket& s) { return s.bmRequestType & kRequestTypeMask; }
inline uint8_t recipient(const usb::SetupPacket& s) { return s.bmRequestType & kRecipientMask; }

inline uint16_t readLe16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t readLe32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline void writeLe16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void writeLe32(std::span<uint8_t> b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace device
