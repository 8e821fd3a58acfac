// DFU 1.1 state and status names; see dfu_names.h.
#include "tools/velmo/dfu_names.h"

#include <array>
#include <cstdio>

namespace velmo::cli {

namespace {

// Indexed by the state number.
constexpr std::array<const char*, 11> kStates = {
    "appIDLE",       "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",      "dfuDNLOAD-IDLE",
    "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR",
};

// Indexed by the status code.
constexpr std::array<const char*, 16> kStatuses = {
    "OK",        "errTARGET", "errFILE",    "errWRITE",   "errERASE", "errCHECK_ERASED", "errPROG",    "errVERIFY",
    "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR", "errUSBR",  "errPOR",          "errUNKNOWN", "errSTALLEDPKT",
};

}  // namespace

std::string dfuStateName(uint32_t state) {
    if (state < kStates.size()) return kStates[state];
    return "state " + std::to_string(state);
}

std::string dfuStatusName(uint32_t status) {
    if (status < kStatuses.size()) return kStatuses[status];
    char text[24];
    std::snprintf(text, sizeof text, "status 0x%02x", status);
    return text;
}

}  // namespace velmo::cli
