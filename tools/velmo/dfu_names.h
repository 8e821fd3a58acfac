// velmo's wording of the numbers a DFU 1.1 device reports: the class's own
// names from common/usb_protocol.h ("dfuERROR, errSTALLEDPKT"), and a plain
// number for one the class does not define.
//
// Pure lookups.
#pragma once

#include <cstdint>
#include <string>

#include "common/usb_protocol.h"

namespace velmo::cli {

// "dfuDNLOAD-IDLE"; "state 23" for a number the class does not define.
std::string dfuStateName(uint32_t state);
// "errSTALLEDPKT"; "status 0x42" likewise.
std::string dfuStatusName(uint32_t status);

}  // namespace velmo::cli
