// The named variants of the simulated device (the command line's --sim NAME),
// and the programmatic-only ones that no sane device would ship with: a lying
// interface count and malformed configuration descriptors.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "device/config.h"

namespace device {

struct VariantInfo {
    std::string_view name;
    std::string_view summary;  // one line for --help
};

// "default", "no-midi", "dfu-only", "foreign-ids", "gapped-interfaces", "many-pipes",
// "dfu-stall", "loopback", "drifting-clock".
std::span<const VariantInfo> variants();
std::optional<Config> variantByName(std::string_view name);

// The converter delay of "loopback" and the clock error of "drifting-clock".
inline constexpr uint32_t kLoopbackVariantDelayFrames = 48;
inline constexpr int32_t kDriftingClockPpm = 150;

// The vendor and product ids of "foreign-ids".
inline constexpr uint16_t kForeignVendorId = 0x3F18;
inline constexpr uint16_t kForeignProductId = 0x0A02;

// bNumInterfaces claims one interface more than there are (on the gapped
// layout), so a host counting interfaces found runs its interface numbers
// past 255 without finding them all.
Config overclaimedInterfaces();
// The default device with its configuration descriptor damaged.
Config malformed(Malformation m);

}  // namespace device
