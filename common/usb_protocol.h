// The supported device's USB protocol as its two ends know it: the interfaces
// and entities the driver addresses by number, the class request codes, the
// status words behind feature unit 10, the device's own commands and the
// firmware-update interface. The simulated device answers with these numbers,
// the driver sends them, velmo names them and the tests use them; each is
// defined here once. The numbers are those of USB 2.0, USB Audio Class 2.0 and
// USB Device Firmware Upgrade 1.1 where those decide them, else the device
// firmware's own.
//
// Constant data and lookups only: no allocation, usable at any level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo {

// bmRequestType of a class request to an interface (USB 2.0): every control
// request the driver sends itself is one of these two.
inline constexpr uint8_t kClassInterfaceOut = 0x21;
inline constexpr uint8_t kClassInterfaceIn = 0xA1;

// ---- Interfaces of the normal configuration --------------------------------

// The driver opens the streaming interfaces by these numbers; the device puts
// them there unless a test variant moves them.
inline constexpr uint8_t kAudioControlInterface = 0;
inline constexpr uint8_t kPlaybackInterface = 1;
inline constexpr uint8_t kCaptureInterface = 2;
// Where the firmware-update interface sits; the driver looks for it here
// unless the descriptors name another.
inline constexpr uint8_t kUpdateInterface = 3;
// Alternate settings of a streaming interface: 0 has no endpoints (and takes
// no bandwidth), 1 has the isochronous endpoint.
inline constexpr uint8_t kIdleSetting = 0;
inline constexpr uint8_t kStreamingSetting = 1;

// ---- Audio function (USB Audio Class 2.0) ----------------------------------

// bRequest codes.
inline constexpr uint8_t kRequestCur = 0x01;
inline constexpr uint8_t kRequestRange = 0x02;

// Control selectors.
inline constexpr uint8_t kSamplingFrequencyControl = 0x01;  // clock source
inline constexpr uint8_t kClockValidControl = 0x02;         // clock source
inline constexpr uint8_t kMuteControl = 0x01;               // feature unit
inline constexpr uint8_t kVolumeControl = 0x02;             // feature unit

// bDescriptorSubtype of the clock source descriptor; the driver finds the
// clock's id in it.
inline constexpr uint8_t kClockSourceSubtype = 0x0A;

// Feature units of the two directions.
inline constexpr uint8_t kPlaybackFeatureUnit = 10;
inline constexpr uint8_t kCaptureFeatureUnit = 11;

// The firmware's playback FIFO starts playing once it holds 2 ms of frames at
// the rate in force: the device's own share of the output latency.
constexpr uint32_t playbackPrefillFrames(uint32_t rate) { return rate / 500; }

// ---- Status words ----------------------------------------------------------

// Four little-endian 32-bit words of the device's own meaning, read with a GET
// CUR of this selector on feature unit 10, channel 0. The driver passes them
// up unread; velmo and the tests read them by these indices.
inline constexpr uint8_t kStatusWordsSelector = 3;
inline constexpr size_t kStatusWordCount = 4;
inline constexpr uint16_t kStatusWordsLength = kStatusWordCount * 4;

enum class StatusWord : uint8_t {
    PlaybackUnderruns = 0,  // microframes the device had to play without (enough) data
    CaptureOverruns = 1,    // capture frames dropped for want of an IN packet (or of room in one)
    StreamFaults = 2,       // OUT packets out of step (not whole frames, FIFO full) or oversized
    FirmwareFlags = 3,      // kFirmware* bits below
};

// Bits of StatusWord::FirmwareFlags.
inline constexpr uint32_t kFirmwareImageValid = 1u << 0;    // the last check of the image passed
inline constexpr uint32_t kFirmwareUpdateMode = 1u << 1;    // presenting firmware-update-only
inline constexpr uint32_t kFirmwareFactoryImage = 1u << 2;  // the image is the factory image

// ---- The device's own commands ---------------------------------------------

// Class requests without data and with wValue 0, bRequest codes above the DFU
// ones. Reset-counters and reboot-normal go to interface 0 whatever the
// firmware-update interface's number is; the rest go to that interface.
inline constexpr uint8_t kResetCounters = 0xF0;
inline constexpr uint8_t kRebootNormal = 0xF1;
inline constexpr uint8_t kRebootUpdate = 0xF2;
inline constexpr uint8_t kEraseImage = 0xF3;
inline constexpr uint8_t kVerifyImage = 0xF5;
inline constexpr uint8_t kRestoreFactory = 0xF6;

constexpr bool commandGoesToInterfaceZero(uint8_t code) { return code == kResetCounters || code == kRebootNormal; }

// ---- Firmware-update interface (USB Device Firmware Upgrade 1.1) ----------

inline constexpr uint8_t kDfuClass = 0xFE;  // application specific
inline constexpr uint8_t kDfuSubclass = 0x01;
inline constexpr uint8_t kDfuRuntimeProtocol = 0x01;  // beside the audio function
inline constexpr uint8_t kDfuModeProtocol = 0x02;     // the only interface, while the loader runs

// bRequest codes.
enum class DfuRequest : uint8_t {
    Detach = 0,
    Download = 1,
    Upload = 2,
    GetStatus = 3,
    ClearStatus = 4,
    GetState = 5,
    Abort = 6,
};

enum class DfuState : uint8_t {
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

enum class DfuStatus : uint8_t {
    Ok = 0x00,
    ErrTarget = 0x01,
    ErrFile = 0x02,
    ErrWrite = 0x03,
    ErrErase = 0x04,
    ErrCheckErased = 0x05,
    ErrProg = 0x06,
    ErrVerify = 0x07,
    ErrAddress = 0x08,
    ErrNotDone = 0x09,
    ErrFirmware = 0x0A,
    ErrVendor = 0x0B,
    ErrUsbReset = 0x0C,
    ErrPowerOnReset = 0x0D,
    ErrUnknown = 0x0E,
    ErrStalledPacket = 0x0F,
};

// The DFU_GETSTATUS reply: bStatus, bwPollTimeout (24 bits), bState, iString.
inline constexpr uint16_t kDfuGetStatusLength = 6;
// The DFU_GETSTATE reply: bState.
inline constexpr uint16_t kDfuGetStateLength = 1;

// The names DFU 1.1 gives them, indexed by their numbers.
inline constexpr std::array<const char*, 7> kDfuRequestNames = {
    "DFU_DETACH", "DFU_DNLOAD", "DFU_UPLOAD", "DFU_GETSTATUS", "DFU_CLRSTATUS", "DFU_GETSTATE", "DFU_ABORT",
};
inline constexpr std::array<const char*, 11> kDfuStateNames = {
    "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
    "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
    "dfuERROR",
};
inline constexpr std::array<const char*, 16> kDfuStatusNames = {
    "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
    "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
    "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
};

// A number the class does not define has no name: null.
constexpr const char* dfuRequestName(uint32_t request) {
    return request < kDfuRequestNames.size() ? kDfuRequestNames[request] : nullptr;
}
constexpr const char* dfuStateName(uint32_t state) {
    return state < kDfuStateNames.size() ? kDfuStateNames[state] : nullptr;
}
constexpr const char* dfuStatusName(uint32_t status) {
    return status < kDfuStatusNames.size() ? kDfuStatusNames[status] : nullptr;
}

// For messages: a value cast from an undefined number reads "?".
constexpr const char* toString(DfuRequest request) {
    const char* name = dfuRequestName(uint32_t(request));
    return name ? name : "?";
}
constexpr const char* toString(DfuState state) {
    const char* name = dfuStateName(uint32_t(state));
    return name ? name : "?";
}
constexpr const char* toString(DfuStatus status) {
    const char* name = dfuStatusName(uint32_t(status));
    return name ? name : "?";
}

static_assert(kDfuStateNames.size() == size_t(DfuState::Error) + 1);
static_assert(kDfuStatusNames.size() == size_t(DfuStatus::ErrStalledPacket) + 1);
static_assert(kDfuRequestNames.size() == size_t(DfuRequest::Abort) + 1);

}  // namespace velmo
