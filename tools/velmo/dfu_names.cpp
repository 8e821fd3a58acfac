// DFU 1.1 state and status names; see dfu_names.h.
#include "tools/velmo/dfu_names.h"

#include <cstdio>

namespace velmo::cli {

std::string dfuStateName(uint32_t state) {
    // The velmo:: prefix reaches the table lookup in the outer namespace; unqualified, the name
    // would find this function itself.
    if (const char* name = velmo::dfuStateName(state)) return name;
    return "state " + std::to_string(state);
}

std::string dfuStatusName(uint32_t status) {
    if (const char* name = velmo::dfuStatusName(status)) return name;
    // At most 9 characters, 8 hex digits and the terminator: 18 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "status 0x%02x", status);
    return text;
}

}  // namespace velmo::cli
