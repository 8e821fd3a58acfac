// The USB 2.0 chapter 9 requests: descriptors, address, configuration,
// interface alternate settings, status and endpoint halt. Holds the bus-facing
// state a host sets up during enumeration. SimulatedDevice routes every
// standard request here and resets it at each boot.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "device/descriptors.h"
#include "platform/usb/device_backend.h"

namespace device {

// bRequest codes (USB 2.0, table 9-4).
enum class StandardRequest : uint8_t {
    GetStatus = 0,
    ClearFeature = 1,
    SetFeature = 3,
    SetAddress = 5,
    GetDescriptor = 6,
    SetDescriptor = 7,
    GetConfiguration = 8,
    SetConfiguration = 9,
    GetInterface = 10,
    SetInterface = 11,
    SynchFrame = 12,
};

inline constexpr uint16_t kEndpointHalt = 0;  // feature selector

class StandardRequests {
public:
    // A device fresh on the bus: address 0, not configured, nothing halted.
    // `descriptors` must outlive this object or the next reset().
    void reset(const DescriptorSet& descriptors);

    usb::ControlOutcome handle(const usb::SetupPacket& setup, std::span<uint8_t> data);

    uint8_t address() const { return address_; }
    uint8_t configuration() const { return configuration_; }
    bool configured() const { return configuration_ != 0; }
    // The selected alternate setting; empty when unconfigured or no such interface.
    std::optional<uint8_t> alternateSetting(uint8_t interface) const;
    // Whether the endpoint belongs to a selected alternate setting. Asked for
    // every packet, so kept as a set of addresses, renewed when a setting is.
    bool endpointActive(uint8_t address) const { return active_[address]; }
    bool halted(uint8_t address) const { return halted_.count(address) != 0; }

    // CLEAR_FEATURE(ENDPOINT_HALT) requests accepted: the host's pipe resets.
    // Kept across boots; the device's history, not its state.
    uint32_t pipeResets(uint8_t address) const;
    uint32_t totalPipeResets() const;

private:
    usb::ControlOutcome getDescriptor(const usb::SetupPacket& setup, std::span<uint8_t> data) const;
    usb::ControlOutcome getStatus(const usb::SetupPacket& setup, std::span<uint8_t> data) const;
    usb::ControlOutcome feature(const usb::SetupPacket& setup, bool set);
    usb::ControlOutcome setConfiguration(const usb::SetupPacket& setup);
    usb::ControlOutcome setInterface(const usb::SetupPacket& setup);
    void clearHalts(const AlternateSetting& alternate);
    void findActiveEndpoints();

    const DescriptorSet* set_ = nullptr;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;  // interface -> selected setting
    std::set<uint8_t> halted_;
    std::bitset<256> active_;  // by endpoint address
    std::map<uint8_t, uint32_t> pipeResets_;
};

}  // namespace device
