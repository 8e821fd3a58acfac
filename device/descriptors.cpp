// Builds the descriptor bytes for both modes. Each descriptor is one table of
// fields; interface descriptors count their own endpoints and the class headers
// their own totals, so no length is ever typed by hand.
#include "device/descriptors.h"

#include "device/descriptor_bytes.h"
#include "device/malformations.h"

namespace device {

namespace {

// Interface classes.
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControlSubclass = 0x01;
constexpr uint8_t kAudioStreamingSubclass = 0x02;
constexpr uint8_t kMidiStreamingSubclass = 0x03;
constexpr uint8_t kAudioProtocol20 = 0x20;
constexpr uint8_t kVendorClass = 0xFF;

// Endpoint bmAttributes. Playback is asynchronous and takes its rate from the
// capture stream (implicit feedback), so the capture endpoint is the one that
// carries the implicit-feedback usage and there is no explicit feedback pipe.
constexpr uint8_t kIsoAsyncData = 0x05;
// The asynchronous isochronous value 0x05 with the usage field in bits 4 and 5 set to 2, implicit
// feedback data.
constexpr uint8_t kIsoAsyncImplicitFeedback = 0x25;
constexpr uint8_t kBulk = 0x02;
constexpr uint8_t kInterrupt = 0x03;

// USB Audio Class 2.0 descriptor subtypes and codes.
constexpr uint8_t kAcHeader = 0x01;
constexpr uint8_t kAcInputTerminal = 0x02;
constexpr uint8_t kAcOutputTerminal = 0x03;
constexpr uint8_t kAcFeatureUnit = 0x06;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kAsFormatType = 0x02;
constexpr uint8_t kEpGeneral = 0x01;
constexpr uint8_t kCategoryIoBox = 0x08;
constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalMicrophone = 0x0201;
constexpr uint16_t kTerminalSpeaker = 0x0301;
constexpr uint8_t kInternalProgrammableClock = 0x03;
// Two bits per control: 3 in the low pair makes the frequency programmable, 1 in the next pair
// makes validity read-only, giving 0x07.
constexpr uint8_t kClockControls = 0x07;         // frequency read/write, validity read-only
// The same two-bit coding: 3 for mute and 3 for volume, giving 0x0F.
constexpr uint32_t kMuteAndVolume = 0x0000000F;  // both host-programmable
constexpr uint32_t kFrontLeftRight = 0x00000003;
constexpr uint8_t kStereo = 2;

// USB-MIDI 1.0 subtypes.
constexpr uint8_t kMsHeader = 0x01;
constexpr uint8_t kMidiInJack = 0x02;
constexpr uint8_t kMidiOutJack = 0x03;
constexpr uint8_t kMsGeneral = 0x01;
constexpr uint8_t kJackEmbedded = 0x01;
constexpr uint8_t kJackExternal = 0x02;
// Jack ids of cable c (0 or 1) are 4c + 1 to 4c + 4.
constexpr uint8_t kJackFromHost = 1;  // embedded IN: bulk OUT feeds it
constexpr uint8_t kJackToDin = 2;     // external OUT
constexpr uint8_t kJackFromDin = 3;   // external IN
constexpr uint8_t kJackToHost = 4;    // embedded OUT: feeds bulk IN
constexpr uint8_t kJacksPerCable = 4;

constexpr uint8_t kBusPowered = 0x80;
// The field counts in units of 2 mA, so 250 stands for 500 mA.
constexpr uint8_t kMaxPower500mA = 250;

// Writes interfaces and endpoints and notes them in the layout as it goes.
class ConfigurationBuilder {
public:
    // The configuration header goes in first, at offset 0, with wTotalLength and bNumInterfaces
    // left 0. finish() relies on that position when it patches offsets 2 and 4.
    ConfigurationBuilder() {
        w.add(kConfigurationDescriptor,
              {u16(0), u8(0), u8(kConfigurationValue), u8(0), u8(kBusPowered), u8(kMaxPower500mA)});
    }

    // Starts one alternate setting with an endpoint count of 0. The endpoint() calls that follow
    // belong to it until the next interface() call, so the calling order decides the layout.
    void interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subclass, uint8_t protocol) {
        interfaceAt_ =
            w.add(kInterfaceDescriptor, {u8(number), u8(alternate), u8(0), u8(cls), u8(subclass), u8(protocol), u8(0)});
        InterfaceInfo* info = findOrAdd(number, cls, subclass, protocol);
        info->alternates.push_back({alternate, {}});
        // Points into a vector that may move when it grows, so it is set again for every setting
        // and must not be kept across interface() calls.
        current_ = &info->alternates.back();
    }

    // `extended`: the 9-byte audio-class form with bRefresh and bSynchAddress.
    void endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval, bool extended = false) {
        if (extended) {
            w.add(kEndpointDescriptor, {u8(address), u8(attributes), u16(maxPacket), u8(interval), u8(0), u8(0)});
        } else {
            w.add(kEndpointDescriptor, {u8(address), u8(attributes), u16(maxPacket), u8(interval)});
        }
        // Offset 4 of an interface descriptor is bNumEndpoints. Raising it here keeps the count in
        // step with the endpoints actually written.
        w.patchU8(interfaceAt_ + 4, static_cast<uint8_t>(w.at(interfaceAt_ + 4) + 1));
        current_->endpoints.push_back({address, attributes, maxPacket, interval});
    }

    // Fills in the header once everything is written, then moves the bytes out, so it must be the
    // last call on the writer. The layout stays behind for the caller to take.
    std::vector<uint8_t> finish(std::optional<uint8_t> claimedInterfaces) {
        const size_t present = layout.interfaces.size();
        // The layout has one entry per interface number, so alternate settings do not inflate the
        // count. A claimed count changes only this byte; the layout still lists what is present.
        w.patchU8(4, claimedInterfaces.value_or(static_cast<uint8_t>(present)));
        w.patchLe16(2, static_cast<uint16_t>(w.size()));
        return w.take();
    }

    DescriptorWriter w;
    Layout layout;

private:
    // Alternate settings of one number share an entry, which keeps the class codes given with the
    // first of them. The returned pointer is good only until another interface is added.
    InterfaceInfo* findOrAdd(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol) {
        for (InterfaceInfo& i : layout.interfaces) {
            if (i.number == number) {
                return &i;
            }
        }
        layout.interfaces.push_back({number, cls, subclass, protocol, {}});
        return &layout.interfaces.back();
    }

    // Meaningful only after the first interface() call. An endpoint() before that would patch the
    // configuration header and dereference a null current_.
    size_t interfaceAt_ = 0;
    AlternateSetting* current_ = nullptr;
};

void audioControl(ConfigurationBuilder& b, uint8_t number) {
    DescriptorWriter& w = b.w;
    b.interface(number, 0, kAudioClass, kAudioControlSubclass, kAudioProtocol20);
    const size_t header =
        w.add(kClassInterfaceDescriptor, {u8(kAcHeader), u16(0x0200), u8(kCategoryIoBox), u16(0), u8(0)});
    w.add(kClassInterfaceDescriptor, {u8(velmo::kClockSourceSubtype), u8(kClockSourceId),
                                      u8(kInternalProgrammableClock), u8(kClockControls), u8(0), u8(0)});

    // One signal chain: input terminal, feature unit, output terminal. Each later entity names the
    // one before it as its source.
    struct Path {
        uint8_t inputId;
        uint16_t inputType;
        uint8_t unitId;
        uint8_t outputId;
        uint16_t outputType;
    };
    constexpr Path kPaths[] = {
        {kPlaybackInputTerminal, kTerminalUsbStreaming, kPlaybackFeatureUnit, kPlaybackOutputTerminal,
         kTerminalSpeaker},
        {kCaptureInputTerminal, kTerminalMicrophone, kCaptureFeatureUnit, kCaptureOutputTerminal,
         kTerminalUsbStreaming},
    };
    // The feature unit carries one 4-byte control map for the master and one for each of the two
    // channels, so its descriptor is 6 + 3 * 4 = 18 bytes.
    for (const Path& p : kPaths) {
        w.add(kClassInterfaceDescriptor, {u8(kAcInputTerminal), u8(p.inputId), u16(p.inputType), u8(0),
                                          u8(kClockSourceId), u8(kStereo), u32(kFrontLeftRight), u8(0), u16(0), u8(0)});
        // Channel 0 (master) advertises nothing; channels 1 and 2 mute and volume.
        w.add(kClassInterfaceDescriptor, {u8(kAcFeatureUnit), u8(p.unitId), u8(p.inputId), u32(0), u32(kMuteAndVolume),
                                          u32(kMuteAndVolume), u8(0)});
        w.add(kClassInterfaceDescriptor, {u8(kAcOutputTerminal), u8(p.outputId), u16(p.outputType), u8(0), u8(p.unitId),
                                          u8(kClockSourceId), u16(0), u8(0)});
    }
    // wTotalLength sits at offset 6 of the class header and covers the header, the clock source
    // and both chains: 9 + 8 + 2 * (17 + 18 + 12) = 111 bytes. The standard interface descriptor
    // before the header is not included.
    w.patchLe16(header + 6, static_cast<uint16_t>(w.size() - header));
}

// Writes the idle setting without endpoints, so that it reserves no bus bandwidth, then the
// streaming setting with one isochronous endpoint. The class descriptors must come after the
// second interface() call to belong to the streaming setting.
void audioStreaming(ConfigurationBuilder& b, uint8_t number, uint8_t terminalLink, uint8_t endpoint,
                    uint8_t attributes) {
    b.interface(number, velmo::kIdleSetting, kAudioClass, kAudioStreamingSubclass, kAudioProtocol20);
    b.interface(number, velmo::kStreamingSetting, kAudioClass, kAudioStreamingSubclass, kAudioProtocol20);
    b.w.add(kClassInterfaceDescriptor,
            {u8(kAsGeneral), u8(terminalLink), u8(0), u8(1), u32(1), u8(kStereo), u32(kFrontLeftRight), u8(0)});
    // Each sample takes a 4-byte slot of which 24 bits are significant. Two channels make 8 bytes
    // per frame, the size the streaming endpoints move.
    b.w.add(kClassInterfaceDescriptor, {u8(kAsFormatType), u8(1), u8(4), u8(24)});
    b.endpoint(endpoint, attributes, kIsoMaxPacket, 1);
    b.w.add(kClassEndpointDescriptor, {u8(kEpGeneral), u8(0), u8(0), u8(0), u16(0)});
}

// Both modes use this, so the host reads the same transfer size and detach timeout before and
// after the switch to the loader.
void dfuFunctional(DescriptorWriter& w, const Config& c) {
    w.add(kDfuFunctionalDescriptor, {u8(kDfuCanDownload | kDfuCanUpload | kDfuWillDetach), u16(c.detachTimeoutMs),
                                     u16(c.transferSize), u16(0x0110)});
}

// Writes the jacks of every cable before the endpoints, because the endpoint descriptors refer to
// jacks by id.
void midiStreaming(ConfigurationBuilder& b, uint8_t number) {
    DescriptorWriter& w = b.w;
    b.interface(number, 0, kAudioClass, kMidiStreamingSubclass, 0);
    const size_t header = w.add(kClassInterfaceDescriptor, {u8(kMsHeader), u16(0x0100), u16(0)});
    // One pair of ports per cable: host to the MIDI OUT connector, MIDI IN connector to the host.
    for (uint8_t cable = 0; cable < kMidiCables; ++cable) {
        // Cable 0 gets ids 1 to 4 and cable 1 gets 5 to 8.
        const uint8_t base = uint8_t(cable * kJacksPerCable);
        const uint8_t fromHost = uint8_t(base + kJackFromHost), toDin = uint8_t(base + kJackToDin);
        const uint8_t fromDin = uint8_t(base + kJackFromDin), toHost = uint8_t(base + kJackToHost);
        // Each OUT jack names the IN jack that feeds it. For cable 0, jack 1 feeds 2 on the way
        // out and jack 3 feeds 4 on the way in.
        w.add(kClassInterfaceDescriptor, {u8(kMidiInJack), u8(kJackEmbedded), u8(fromHost), u8(0)});
        w.add(kClassInterfaceDescriptor,
              {u8(kMidiOutJack), u8(kJackExternal), u8(toDin), u8(1), u8(fromHost), u8(1), u8(0)});
        w.add(kClassInterfaceDescriptor, {u8(kMidiInJack), u8(kJackExternal), u8(fromDin), u8(0)});
        w.add(kClassInterfaceDescriptor,
              {u8(kMidiOutJack), u8(kJackEmbedded), u8(toHost), u8(1), u8(fromDin), u8(1), u8(0)});
    }
    // The bulk endpoints carry both cables: their embedded jacks in cable order.
    b.endpoint(kMidiOutEndpoint, kBulk, kBulkMaxPacket, 0, true);
    // The jack list is written out for two cables, ids 1 and 5 here and 4 and 8 for the IN
    // endpoint. Changing kMidiCables means changing both lists, or the count no longer matches the
    // ids.
    w.add(kClassEndpointDescriptor,
          {u8(kMsGeneral), u8(kMidiCables), u8(kJackFromHost), u8(kJacksPerCable + kJackFromHost)});
    b.endpoint(kMidiInEndpoint, kBulk, kBulkMaxPacket, 0, true);
    w.add(kClassEndpointDescriptor,
          {u8(kMsGeneral), u8(kMidiCables), u8(kJackToHost), u8(kJacksPerCable + kJackToHost)});
    // USB-MIDI 1.0 counts the endpoint descriptors in the class-specific total.
    w.patchLe16(header + 5, static_cast<uint16_t>(w.size() - header));
}

std::vector<uint8_t> normalConfiguration(const Config& c, Layout& layout) {
    const InterfaceNumbers& n = c.interfaces;
    ConfigurationBuilder b;
    // The association must precede the interfaces it groups. It gives only a first number and a
    // count of 3, so audio control must have the lowest of three consecutive numbers.
    b.w.add(kInterfaceAssociationDescriptor,
            {u8(n.audioControl), u8(3), u8(kAudioClass), u8(0), u8(kAudioProtocol20), u8(0)});
    audioControl(b, n.audioControl);
    // Each streaming interface links to the USB side of its chain: the input terminal for
    // playback, the output terminal for capture.
    audioStreaming(b, n.playback, kPlaybackInputTerminal, kPlaybackEndpoint, kIsoAsyncData);
    audioStreaming(b, n.capture, kCaptureOutputTerminal, kCaptureEndpoint, kIsoAsyncImplicitFeedback);

    b.interface(n.update, 0, velmo::kDfuClass, velmo::kDfuSubclass, velmo::kDfuRuntimeProtocol);
    dfuFunctional(b.w, c);

    for (const ExtraInterface& x : c.extraInterfaces) {
        // Every alternate setting repeats the same endpoints. With alternateSettings at 0 nothing
        // is written and the interface does not exist.
        for (uint8_t alt = 0; alt < x.alternateSettings; ++alt) {
            b.interface(x.number, alt, kVendorClass, 0, 0);
            for (uint8_t address : x.endpoints) {
                b.endpoint(address, kInterrupt, 64, 4);
            }
        }
    }
    if (c.midi) {
        midiStreaming(b, n.midi);
    }

    b.layout.audioControl = n.audioControl;
    b.layout.playback = n.playback;
    b.layout.capture = n.capture;
    b.layout.update = n.update;
    // Without MIDI the layout's entry keeps its default, in step with the interface not being
    // written.
    if (c.midi) {
        b.layout.midi = n.midi;
    }
    std::vector<uint8_t> bytes = b.finish(c.claimedInterfaceCount);
    // The layout is moved out only after finish(), which still needs its interface list for
    // bNumInterfaces.
    layout = std::move(b.layout);
    return bytes;
}

// The loader's face has a single interface, always number 0 whatever the normal configuration
// uses. Only the update role is set in the layout.
std::vector<uint8_t> updateConfiguration(const Config& c, Layout& layout) {
    ConfigurationBuilder b;
    b.interface(0, 0, velmo::kDfuClass, velmo::kDfuSubclass, velmo::kDfuModeProtocol);
    dfuFunctional(b.w, c);
    b.layout.update = 0;
    std::vector<uint8_t> bytes = b.finish(std::nullopt);
    layout = std::move(b.layout);
    return bytes;
}

// Shared by both modes, which differ in ids and class codes. The 64 is the control endpoint's
// packet size and the final 1 the number of configurations.
std::vector<uint8_t> deviceDescriptor(const Identity& id, uint8_t cls, uint8_t subclass, uint8_t protocol) {
    DescriptorWriter w;
    w.add(kDeviceDescriptor,
          {u16(0x0200), u8(cls), u8(subclass), u8(protocol), u8(64), u16(id.vendorId), u16(id.productId),
           u16(id.release), u8(kManufacturerString), u8(kProductString), u8(kSerialString), u8(1)});
    return w.take();
}

// Each character becomes a UTF-16LE unit with a zero high byte. At most 126 characters fit, 2 +
// 252 = 254 bytes; one more makes 256 and addRaw throws.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> utf16;
    for (char ch : text) {
        utf16.push_back(static_cast<uint8_t>(ch));  // our strings are ASCII
        utf16.push_back(0);
    }
    DescriptorWriter w;
    w.addRaw(kStringDescriptor, utf16);
    return w.take();
}

}  // namespace

// Builds everything the device reports in one mode. The update mode has its own identity but
// shares the strings, which are the same in both.
DescriptorSet buildDescriptors(const Config& config, Mode mode) {
    DescriptorSet set;
    set.mode = mode;
    if (mode == Mode::Normal) {
        // Miscellaneous class, common subclass, interface association protocol.
        set.device = deviceDescriptor(config.identity, 0xEF, 0x02, 0x01);
        set.configuration = normalConfiguration(config, set.layout);
    } else {
        // Class 0 in the device descriptor tells the host to take the class from the interface.
        set.device = deviceDescriptor(config.updateIdentity, 0x00, 0x00, 0x00);
        set.configuration = updateConfiguration(config, set.layout);
    }
    // Damage comes last, after all lengths are patched, so that no later step repairs it. The
    // layout is not passed in and keeps describing the configuration as built.
    applyMalformation(config.malformation, set.configuration);

    // String index 0 holds no text but the list of language ids, here one, low byte first.
    const uint8_t languages[] = {static_cast<uint8_t>(kLanguageEnglishUs),
                                 static_cast<uint8_t>(kLanguageEnglishUs >> 8)};
    DescriptorWriter w;
    w.addRaw(kStringDescriptor, languages);
    set.strings.push_back(w.take());
    // A string's position in the vector is its index, so this order has to agree with the string
    // constants used in the device descriptor.
    set.strings.push_back(stringDescriptor(config.manufacturer));
    set.strings.push_back(stringDescriptor(config.product));
    set.strings.push_back(stringDescriptor(config.serial));
    return set;
}

}  // namespace device
