// The shape of a configuration as the standard requests need it: interfaces,
// their alternate settings and endpoints, and where each function sits. Built
// together with the descriptor bytes so the two cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace device {

struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

struct AlternateSetting {
    uint8_t number = 0;
    std::vector<EndpointInfo> endpoints;
};

struct InterfaceInfo {
    uint8_t number = 0;
    uint8_t interfaceClass = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<AlternateSetting> alternates;

    const AlternateSetting* alternate(uint8_t n) const {
        for (const AlternateSetting& a : alternates) {
            if (a.number == n) {
                return &a;
            }
        }
        return nullptr;
    }
};

struct Layout {
    std::vector<InterfaceInfo> interfaces;
    // Interface numbers of the functions present.
    std::optional<uint8_t> audioControl;
    std::optional<uint8_t> playback;
    std::optional<uint8_t> capture;
    std::optional<uint8_t> update;
    std::optional<uint8_t> midi;

    const InterfaceInfo* find(uint8_t number) const {
        for (const InterfaceInfo& i : interfaces) {
            if (i.number == number) {
                return &i;
            }
        }
        return nullptr;
    }
};

}  // namespace device
