// Deliberate damage to a finished configuration descriptor, so host parsers
// can be tested against the ways a buggy device lies. Called by the
// descriptor builder as its last step.
#pragma once

#include <cstdint>
#include <vector>

#include "device/config.h"

namespace device {

void applyMalformation(Malformation m, std::vector<uint8_t>& configuration);

}  // namespace device
