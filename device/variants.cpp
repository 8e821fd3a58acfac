// The variant table: each variant is a function that adjusts a default Config.
#include "device/variants.h"

#include <array>

namespace device {

namespace {

Config base(std::string_view name) {
    Config c;
    c.name = std::string(name);
    return c;
}

Config defaultDevice() { return base("default"); }

Config noMidi() {
    Config c = base("no-midi");
    c.midi = false;
    return c;
}

Config dfuOnly() {
    Config c = base("dfu-only");
    c.startMode = Mode::UpdateOnly;
    return c;
}

Config foreignIds() {
    Config c = base("foreign-ids");
    c.identity.vendorId = c.updateIdentity.vendorId = kForeignVendorId;
    c.identity.productId = c.updateIdentity.productId = kForeignProductId;
    return c;
}

// Interface 3 is missing: the firmware-update and MIDI interfaces sit after the gap.
Config gappedInterfaces() {
    Config c = base("gapped-interfaces");
    c.interfaces.update = 4;
    c.interfaces.midi = 5;
    return c;
}

// Two vendor interfaces before MIDI with 15 interrupt endpoints each, all in
// setting 0, so the MIDI pipes come after the 30th pipe of the configuration
// in interface order. USB has only 30 endpoint addresses, so no real device
// could do this: the second interface repeats the first one's addresses. The
// streaming and MIDI addresses are never reused.
Config manyPipes() {
    Config c = base("many-pipes");
    std::vector<uint8_t> addresses;
    for (uint8_t n = 0x85; n <= 0x8F; ++n) {
        addresses.push_back(n);
    }
    for (uint8_t n = 0x05; n <= 0x08; ++n) {
        addresses.push_back(n);
    }
    c.extraInterfaces.push_back({4, addresses, 1});
    c.extraInterfaces.push_back({5, addresses, 1});
    c.interfaces.midi = 6;
    return c;
}

// The 5th block of a download is stalled, once: the loader's state machine
// goes to dfuERROR / errSTALLEDPKT and the old image stays. The loader's face
// has the firmware-update interface as interface 0, which no audio request
// addresses, so only downloads count.
Config dfuStall() {
    Config c = base("dfu-stall");
    c.faults.push_back(Fault::stall({0x21, 0x01, {}, 0x0000}).after(4));
    return c;
}

// Capture hears playback: what the host plays comes back after the converters.
Config loopback() {
    Config c = base("loopback");
    c.analog.capture = CaptureSource::Loopback;
    c.analog.loopbackDelayFrames = kLoopbackVariantDelayFrames;
    for (MidiPortConfig& port : c.midiPorts.ports) port.input = MidiInputSource::Loopback;
    return c;
}

// A sample clock running fast against the bus, capturing a 1 kHz tone: the
// host's packet sizes must follow the device, not the nominal rate.
Config driftingClock() {
    Config c = base("drifting-clock");
    c.clockDriftPpm = kDriftingClockPpm;
    c.analog.capture = CaptureSource::Sine;
    return c;
}

struct Variant {
    VariantInfo info;
    Config (*make)();
};

constexpr std::array<Variant, 9> kVariants = {{
    {{"default", "the device as it ships: audio, MIDI and firmware update"}, defaultDevice},
    {{"no-midi", "no MIDI interface, so no bulk pipes"}, noMidi},
    {{"dfu-only", "starts firmware-update-only, as after an interrupted update"}, dfuOnly},
    {{"foreign-ids", "vendor and product ids that are not ours"}, foreignIds},
    {{"gapped-interfaces", "interface numbers 0, 1, 2, 4, 5: firmware update and MIDI after a gap"}, gappedInterfaces},
    {{"many-pipes", "more than 30 pipes, the MIDI ones after the 30th in interface order"}, manyPipes},
    {{"dfu-stall", "stalls the 5th block of a firmware download once"}, dfuStall},
    {{"loopback", "capture carries playback back, 48 frames later; each MIDI output feeds its input"}, loopback},
    {{"drifting-clock", "sample clock 150 ppm fast, capturing a 1 kHz sine"}, driftingClock},
}};

constexpr std::array<VariantInfo, kVariants.size()> infos() {
    std::array<VariantInfo, kVariants.size()> out{};
    for (size_t i = 0; i < kVariants.size(); ++i) {
        out[i] = kVariants[i].info;
    }
    return out;
}

constexpr std::array<VariantInfo, kVariants.size()> kInfos = infos();

}  // namespace

std::span<const VariantInfo> variants() { return kInfos; }

std::optional<Config> variantByName(std::string_view name) {
    for (const Variant& v : kVariants) {
        if (v.info.name == name) {
            return v.make();
        }
    }
    return std::nullopt;
}

Config overclaimedInterfaces() {
    Config c = gappedInterfaces();
    c.name = "overclaimed-interfaces";
    c.claimedInterfaceCount = 6;  // five are present
    return c;
}

Config malformed(Malformation m) {
    Config c = base(std::string("malformed-") + toString(m));
    c.malformation = m;
    return c;
}

}  // namespace device
