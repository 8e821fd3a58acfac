// The names USB DFU 1.1 gives the states and status codes of its state
// machine, for messages ("dfuERROR, errSTALLEDPKT") and for the DFU code's
// decisions. The numbers are the class's own.
//
// Pure data and lookups.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::cli {

enum class DfuState : uint32_t {
    AppIdle = 0,
    AppDetach = 1,
    Idle = 2,
    DownloadSync = 3,
    DownloadBusy = 4,
    DownloadIdle = 5,
    ManifestSync = 6,
    Manifest = 7,
    ManifestWaitReset = 8,
    UploadIdle = 9,
    Error = 10,
};

inline constexpr uint32_t kDfuStatusOk = 0x00;

// "dfuDNLOAD-IDLE"; "state 23" for a number the class does not define.
std::string dfuStateName(uint32_t state);
// "errSTALLEDPKT"; "status 0x42" likewise.
std::string dfuStatusName(uint32_t status);

}  // namespace velmo::cli
