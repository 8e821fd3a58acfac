// The private device-control property set: its GUID, ids and the four records
// that travel in it. Shared by the driver and both user-mode programs, and the
// settings block is also what the driver stores in the registry ("Mixer0").
// All records are little-endian with fixed widths; 32- and 64-bit callers use
// the same layout.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/usb_protocol.h"
#include "platform/com/guid.h"

inline constexpr GUID KSPROPSETID_DeviceControl = com::guid("{2AA7A0B1-9F78-4606-B882-66B70F022637}");

namespace velmo {

// The service the driver is installed as: the user-mode programs keep the
// topology filter whose driver service has this name.
inline constexpr const char* kServiceName = "VELMODRV";

// The property value of every id but the settings, status and firmware ones.
struct DeviceControlRecord {
    uint32_t id;       // +0: the property id again; the driver does not read it
    uint32_t word4;    // +4
    uint32_t word8;    // +8
    uint32_t word12;   // +12
    uint32_t word16;   // +16: or the low half of an 8-byte event handle (property 6)
    uint32_t word20;   // +20: or its high half
    uint64_t address;  // +24: an address (properties 13 and 15)

    uint64_t handle() const { return uint64_t(word20) << 32 | word16; }
    void setHandle(uint64_t value) {
        word16 = uint32_t(value);
        word20 = uint32_t(value >> 32);
    }
};
static_assert(sizeof(DeviceControlRecord) == 32);

// Word offsets (in bytes) of the settings block and what each means.
enum SettingsOffset : uint32_t {
    kMuteOut1 = 0,         // feature unit 10, mute, channel 1
    kMuteOut2 = 4,         // feature unit 10, mute, channel 2
    kAttenuationOut1 = 8,  // feature unit 10, volume, channel 1 (whole dB of attenuation)
    kAttenuationOut2 = 12,
    kStored16 = 16,
    kMuteIn1 = 20,  // feature unit 11, mute, channel 1
    kMuteIn2 = 24,
    kAttenuationIn1 = 28,  // feature unit 11, volume, channel 1
    kAttenuationIn2 = 32,
    kStored36 = 36,
    kRate = 40,           // sampling rate in Hz
    kPanelLatency = 44,   // latency code as the control panel keeps it
    kFixedRate = 48,      // 1: the user fixed the rate, streams may not change it
    kCaptureEnable = 64,  // 0: capture clients receive silence
    kWaveLoopback = 68,   // wave playback looped into capture
    kAsioLoopback = 72,   // ASIO playback looped into capture
};

struct DeviceSettingsBlock {
    uint32_t words[26];

    uint32_t at(uint32_t byteOffset) const { return words[byteOffset / 4]; }
    void set(uint32_t byteOffset, uint32_t value) { words[byteOffset / 4] = value; }

    friend bool operator==(const DeviceSettingsBlock& a, const DeviceSettingsBlock& b) {
        return std::memcmp(a.words, b.words, sizeof a.words) == 0;
    }
};
static_assert(sizeof(DeviceSettingsBlock) == 104);

struct SettingsWordInfo {
    uint32_t offset;
    const char* name;     // short key for scripts
    const char* meaning;  // for people
    uint32_t factory;
};

// Every word of the block, with its factory value. DefaultSettings and the
// command line's listing both come from here.
inline constexpr std::array<SettingsWordInfo, 26> kSettingsWords = {{
    {0, "mute_out_1", "mute, output channel 1 (feature unit 10)", 0},
    {4, "mute_out_2", "mute, output channel 2 (feature unit 10)", 0},
    {8, "attenuation_out_1", "attenuation in dB, output channel 1 (feature unit 10)", 0},
    {12, "attenuation_out_2", "attenuation in dB, output channel 2 (feature unit 10)", 0},
    {16, "word_16", "stored only", 1},
    {20, "mute_in_1", "mute, input channel 1 (feature unit 11)", 0},
    {24, "mute_in_2", "mute, input channel 2 (feature unit 11)", 0},
    {28, "attenuation_in_1", "attenuation in dB, input channel 1 (feature unit 11)", 0},
    {32, "attenuation_in_2", "attenuation in dB, input channel 2 (feature unit 11)", 0},
    {36, "word_36", "stored only", 1},
    {40, "rate", "sampling rate in Hz", 44100},
    {44, "panel_latency", "latency code kept by the control panel", 6},
    {48, "fixed_rate", "1: the rate is fixed, streams may not change it", 0},
    {52, "word_52", "stored only", 0},
    {56, "word_56", "stored only", 0},
    {60, "word_60", "stored only", 0},
    {64, "capture_enable", "0: capture clients receive silence", 1},
    {68, "wave_loopback", "wave playback looped back into capture", 0},
    {72, "asio_loopback", "ASIO playback looped back into capture", 0},
    {76, "word_76", "stored only", 0},
    {80, "word_80", "stored only", 0},
    {84, "word_84", "stored only", 0},
    {88, "word_88", "stored only", 0},
    {92, "word_92", "stored only", 0},
    {96, "word_96", "stored only", 0},
    {100, "word_100", "stored only", 0},
}};

constexpr DeviceSettingsBlock factorySettings() {
    DeviceSettingsBlock block{};
    for (const SettingsWordInfo& word : kSettingsWords) block.words[word.offset / 4] = word.factory;
    return block;
}

struct DeviceStatusBlock {
    uint32_t rate;                           // +0: sampling rate in force, Hz
    uint32_t latencyCode;                    // +4
    uint32_t statusWords[kStatusWordCount];  // +8..+23: the device's own status words, by StatusWord
};
static_assert(sizeof(DeviceStatusBlock) == 24);

// Firmware-update requests (ids 40 to 52).
struct DfuRecord {
    uint32_t id;         // +0: written by the driver before it acts
    uint32_t reply4;     // +4: state or status byte
    uint32_t state8;     // +8: state byte (GETSTATUS)
    uint32_t timeout12;  // +12: DETACH timeout in; poll timeout out (GETSTATUS)
    uint32_t string16;   // +16: string index (GETSTATUS)
    uint32_t block20;    // +20: block number (DNLOAD, UPLOAD)
    uint32_t length24;   // +24: data length in; bytes received out (UPLOAD)
    uint8_t data[64];    // +28: block sent or received; state byte (GETSTATE)
};
static_assert(sizeof(DfuRecord) == 92);

// The deepest attenuation the settings' volume words hold, in dB; the
// device's volume control reaches as far down and no further.
inline constexpr uint32_t kMaxAttenuationDb = 127;

// The directions and the clients that requests of the set name by number
// (a channel buffer's direction, a client's event slot), as the driver's
// channel table indexes them.
inline constexpr uint32_t kDirections = 2;  // 0 playback (host to device), 1 capture
inline constexpr uint32_t kClients = 3;     // 0 device side, 1 wave streams, 2 ASIO driver
inline constexpr uint32_t kPlayback = 0;
inline constexpr uint32_t kCapture = 1;
inline constexpr uint32_t kDeviceClient = 0;
inline constexpr uint32_t kWaveClient = 1;
inline constexpr uint32_t kAsioClient = 2;

// Property ids of the set.
enum DeviceControlProperty : uint32_t {
    kPropGetSettings = 1,
    kPropSetSettings = 2,
    kPropSaveSettings = 3,
    kPropBufferFrames = 4,
    kPropStatus = 5,
    kPropClientEvent = 6,
    kPropBufferSwitched = 7,
    kPropClearClientCapture = 8,
    kPropClearAllBuffers = 9,
    kPropLatency = 10,
    kPropAsioEventRegistered = 11,
    kPropSampleRate = 12,
    kPropChannelBuffer = 13,
    kPropRunState = 14,
    kPropSharedBuffer = 15,
    kPropOutputReady = 16,
    kPropUnserved17 = 17,
    kPropClientPointers = 20,
    kPropUnserved30 = 30,
    kPropDfuOnly = 31,
    kPropDeviceIds = 32,
    kPropDfuCommandF0 = 40,
    kPropDfuCommandF1 = 41,
    kPropDfuCommandF2 = 42,
    kPropDfuCommandF3 = 43,
    kPropDfuDetach = 44,
    kPropDfuGetState = 45,
    kPropDfuGetStatus = 46,
    kPropDfuClearStatus = 47,
    kPropDfuAbort = 48,
    kPropDfuCommandF5 = 49,
    kPropDfuCommandF6 = 50,
    kPropDfuDownload = 51,
    kPropDfuUpload = 52,
};

}  // namespace velmo
