// The control transfers the bus puts on endpoint 0 for the URB functions it
// carries: standard requests (USB 2.0, 9.4) and class requests to an interface.
// Only the SETUP bytes are built here, exactly as a host controller sends them.
//
// Any level; pure functions.
#pragma once

#include "platform/usb/device_backend.h"

namespace usb::requests {

// bmRequestType: direction (bit 7), type (bits 5-6), recipient (bits 0-4).
inline constexpr uint8_t kHostToDevice = 0x00;
inline constexpr uint8_t kDeviceToHost = 0x80;
inline constexpr uint8_t kTypeStandard = 0x00;
inline constexpr uint8_t kTypeClass = 0x20;
inline constexpr uint8_t kRecipientDevice = 0x00;
inline constexpr uint8_t kRecipientInterface = 0x01;
inline constexpr uint8_t kRecipientEndpoint = 0x02;

inline constexpr uint8_t kClearFeature = 0x01;
inline constexpr uint8_t kGetDescriptor = 0x06;
inline constexpr uint8_t kSetConfiguration = 0x09;
inline constexpr uint8_t kSetInterface = 0x0B;

inline constexpr uint16_t kEndpointHalt = 0x0000;  // feature selector

constexpr SetupPacket getDescriptor(uint8_t recipient, uint8_t type, uint8_t index, uint16_t languageId,
                                    uint16_t length) {
    return {uint8_t(kDeviceToHost | kTypeStandard | recipient), kGetDescriptor, uint16_t(type << 8 | index), languageId,
            length};
}

constexpr SetupPacket setConfiguration(uint8_t value) {
    return {kHostToDevice | kTypeStandard | kRecipientDevice, kSetConfiguration, value, 0, 0};
}

constexpr SetupPacket setInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
    return {kHostToDevice | kTypeStandard | kRecipientInterface, kSetInterface, alternateSetting, interfaceNumber, 0};
}

constexpr SetupPacket clearEndpointHalt(uint8_t endpointAddress) {
    return {kHostToDevice | kTypeStandard | kRecipientEndpoint, kClearFeature, kEndpointHalt, endpointAddress, 0};
}

constexpr SetupPacket classInterface(bool in, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {uint8_t((in ? kDeviceToHost : kHostToDevice) | kTypeClass | kRecipientInterface), request, value, index,
            length};
}

static_assert(getDescriptor(kRecipientDevice, 0x02, 0, 0, 9).bmRequestType == 0x80);
static_assert(classInterface(true, 0x01, 0x0100, 0x0A00, 4).bmRequestType == 0xA1);
static_assert(classInterface(false, 0x01, 0x0100, 0x0A00, 4).bmRequestType == 0x21);
static_assert(clearEndpointHalt(0x82).bmRequestType == 0x02);

}  // namespace usb::requests
