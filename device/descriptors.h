// The descriptor set the device presents: device, configuration and string
// descriptors for either mode, built from a Config. The numbers the rest of the
// device (and its tests) refer to - entity ids, endpoint addresses, string
// indices - are defined here. SimulatedDevice rebuilds the set at every boot.
#pragma once

#include <cstdint>
#include <vector>

#include "common/usb_protocol.h"
#include "device/config.h"
#include "device/layout.h"

namespace device {

// bDescriptorType values (USB 2.0, USB Audio Class 2.0, DFU 1.1).
inline constexpr uint8_t kDeviceDescriptor = 0x01;
inline constexpr uint8_t kConfigurationDescriptor = 0x02;
inline constexpr uint8_t kStringDescriptor = 0x03;
inline constexpr uint8_t kInterfaceDescriptor = 0x04;
inline constexpr uint8_t kEndpointDescriptor = 0x05;
inline constexpr uint8_t kInterfaceAssociationDescriptor = 0x0B;
inline constexpr uint8_t kDfuFunctionalDescriptor = 0x21;
inline constexpr uint8_t kClassInterfaceDescriptor = 0x24;
inline constexpr uint8_t kClassEndpointDescriptor = 0x25;

// Audio function entities.
inline constexpr uint8_t kClockSourceId = 0x29;
inline constexpr uint8_t kPlaybackInputTerminal = 0x01;  // USB streaming, from the host
using velmo::kPlaybackFeatureUnit;
inline constexpr uint8_t kPlaybackOutputTerminal = 0x14;  // speaker
inline constexpr uint8_t kCaptureInputTerminal = 0x02;    // microphone
using velmo::kCaptureFeatureUnit;
inline constexpr uint8_t kCaptureOutputTerminal = 0x15;  // USB streaming, to the host

// Endpoint addresses.
inline constexpr uint8_t kPlaybackEndpoint = 0x01;  // isochronous OUT
inline constexpr uint8_t kCaptureEndpoint = 0x82;   // isochronous IN
inline constexpr uint8_t kMidiOutEndpoint = 0x03;   // bulk OUT
inline constexpr uint8_t kMidiInEndpoint = 0x84;    // bulk IN
inline constexpr uint16_t kIsoMaxPacket = 1024;
inline constexpr uint16_t kBulkMaxPacket = 512;

// String indices and the one language.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialString = 3;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

inline constexpr uint8_t kConfigurationValue = 1;

// DFU functional descriptor bmAttributes bits (DFU 1.1).
inline constexpr uint8_t kDfuCanDownload = 0x01;
inline constexpr uint8_t kDfuCanUpload = 0x02;
inline constexpr uint8_t kDfuManifestationTolerant = 0x04;
inline constexpr uint8_t kDfuWillDetach = 0x08;

struct DescriptorSet {
    Mode mode = Mode::Normal;
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;         // as returned, malformation applied
    std::vector<std::vector<uint8_t>> strings;  // [0]: the language list
    Layout layout;
};

DescriptorSet buildDescriptors(const Config& config, Mode mode);

}  // namespace device
