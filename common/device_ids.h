// Identity of the one device model this driver supports. The driver refuses a
// device with other ids; the simulated device presents these by default.
#pragma once

#include <cstdint>

namespace velmo {

inline constexpr uint16_t kVendorId = 0x3F17;
inline constexpr uint16_t kProductId = 0x0A01;
inline constexpr uint16_t kDeviceRelease = 0x0104;  // bcdDevice of the current firmware

}  // namespace velmo
