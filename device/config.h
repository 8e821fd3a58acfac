// What a simulated device is: its ids, strings, interface layout, audio and
// firmware-update parameters, deliberate descriptor damage and injected faults.
// Every variant of the device is a Config value (see variants.h), never a
// subclass. Read by SimulatedDevice and the descriptor builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/device_ids.h"
#include "common/rates.h"
#include "common/usb_protocol.h"
#include "device/faults.h"

namespace device {

// Which face the device shows on the bus.
enum class Mode {
    Normal,      // audio, MIDI and the runtime firmware-update interface
    UpdateOnly,  // firmware-update-only: one interface, the loader's
};

const char* toString(Mode mode);

struct Identity {
    uint16_t vendorId = velmo::kVendorId;
    uint16_t productId = velmo::kProductId;
    uint16_t release = velmo::kDeviceRelease;  // bcdDevice
};

// bcdDevice of the loader that answers in firmware-update-only mode.
inline constexpr uint16_t kLoaderRelease = 0x0100;

// Interface numbers of the functions in the normal configuration. The three
// audio interfaces must stay consecutive (one interface association covers them).
struct InterfaceNumbers {
    uint8_t audioControl = velmo::kAudioControlInterface;
    uint8_t playback = velmo::kPlaybackInterface;
    uint8_t capture = velmo::kCaptureInterface;
    uint8_t update = velmo::kUpdateInterface;
    uint8_t midi = 4;
};

// A vendor-specific interface with interrupt endpoints, placed after the
// firmware-update interface and before MIDI. Only for stressing a host's pipe
// bookkeeping; it carries no data.
struct ExtraInterface {
    uint8_t number = 0;
    std::vector<uint8_t> endpoints;  // addresses, repeated in every alternate setting
    uint8_t alternateSettings = 1;
};

// Deliberate damage to the configuration descriptor, for host parser tests.
// The device always returns min(wLength, the bytes it has).
enum class Malformation {
    None,
    ZeroLengthInMiddle,   // the middle descriptor of the walk claims bLength 0
    LengthOverrunsTotal,  // the last descriptor's bLength runs past wTotalLength
    TotalLengthTooLarge,  // wTotalLength claims more bytes than the device has
    TotalLengthTooSmall,  // wTotalLength is below the 9 bytes of its own header
};

const char* toString(Malformation m);

// What the capture converters hear.
enum class CaptureSource {
    Silence,
    Sine,      // sineFrequency at sineAmplitude, both channels
    Ramp,      // left counts 1, 2, 3, ... from the start of capture, right is its negative
    File,      // captureFile, looped from the start of capture
    Loopback,  // the device's own playback output, loopbackDelayFrames later
};

const char* toString(CaptureSource source);

// The analog side: what capture carries and what playback keeps for a look.
struct AnalogConfig {
    CaptureSource capture = CaptureSource::Silence;
    double sineFrequency = 1000.0;  // Hz
    double sineAmplitude = 0.5;     // of full scale
    // Raw interleaved stereo frames, 32-bit little-endian left-justified
    // samples; unreadable or empty: silence.
    std::string captureFile;
    // From a frame leaving the output converter to the same frame arriving at
    // the input converter, in sample frames.
    uint32_t loopbackDelayFrames = 32;
    // The most recent output frames the device keeps for tests to read.
    uint32_t playbackHistoryFrames = 16384;
};

// What feeds a MIDI input port of the device.
enum class MidiInputSource {
    None,      // nothing is plugged in
    Loopback,  // the output port of the same cable, byte for byte as it leaves
    File,      // the bytes of inputFile, at the wire rate, once
};

const char* toString(MidiInputSource source);

inline constexpr uint8_t kMidiCables = 2;

struct MidiPortConfig {
    MidiInputSource input = MidiInputSource::None;
    // Raw MIDI bytes; they start entering the port when the host first asks
    // the bulk IN endpoint for data. Unreadable or empty: nothing.
    std::string inputFile;
};

// The MIDI function on the bulk endpoints: one output and one input port per cable.
struct MidiConfig {
    MidiPortConfig ports[kMidiCables];
    // Bytes an output port holds waiting for the wire; a packet that does not
    // fit is NAKed until it does.
    uint32_t outputBufferBytes = 64;
    // Event packets waiting for a bulk IN poll; more are dropped and counted.
    uint32_t inputQueuePackets = 256;
};

struct Config {
    std::string name = "default";

    Identity identity;  // normal mode
    Identity updateIdentity{velmo::kVendorId, velmo::kProductId, kLoaderRelease};
    std::string manufacturer = "Orvane Audio";
    std::string product = "Velmo USB Audio";
    std::string serial = "VLM0000001";

    Mode startMode = Mode::Normal;

    // Layout of the normal configuration.
    InterfaceNumbers interfaces;
    bool midi = true;
    std::vector<ExtraInterface> extraInterfaces;
    std::optional<uint8_t> claimedInterfaceCount;  // bNumInterfaces if it should lie
    Malformation malformation = Malformation::None;

    // Clock source.
    std::vector<uint32_t> sampleRates{velmo::kSampleRates.begin(), velmo::kSampleRates.end()};
    uint32_t initialSampleRate = 44100;
    int32_t clockDriftPpm = 0;  // the sample clock's error against the bus's microframes

    AnalogConfig analog;
    MidiConfig midiPorts;

    // Firmware update.
    uint16_t transferSize = 64;       // wTransferSize
    uint16_t detachTimeoutMs = 1000;  // wDetachTimeOut
    uint32_t blockPollMs = 5;         // bwPollTimeout while a block is programmed
    uint32_t manifestPollMs = 50;     // bwPollTimeout while the image is committed
    size_t flashCapacity = 64 * 1024;
    size_t factoryImageSize = 8 * 1024;
    std::optional<std::vector<uint8_t>> image;  // at power-on; default: the factory image

    std::vector<Fault> faults;
};

}  // namespace device
