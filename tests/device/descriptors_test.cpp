// Descriptor bytes as a host reads them: the device descriptor of both modes,
// the shape and fields of the normal configuration, the update-only layout,
// strings, each variant's distinguishing property and the malformations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "device/descriptors.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;
using testing::le16;
using testing::parseConfiguration;

// Descriptors carry 16-bit fields low byte first, so a table lists lo(v) and then hi(v). For
// 0x1234 the cast in lo drops the upper byte and gives 0x34, and the shift in hi gives 0x12.
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Builds a fresh device for the call, so what one test does to its device cannot leak into
// another's bytes. The vector is returned by value and outlives the device and host, which are
// destroyed on return.
std::vector<uint8_t> configurationOf(const Config& c) {
    SimulatedDevice dev(c);
    return Host(dev).configuration();
}

TEST(DeviceDescriptor, NormalAndUpdateModes) {
    struct Case {
        const char* variant;
        std::vector<uint8_t> expected;
    };
    // Bytes 4 to 6 differ between the modes: 0xEF, 2, 1 tells the host to expect interface
    // associations, while three zeros leave the class to the interface descriptor. Bytes 12 and 13
    // differ too, since the update-only device reports the loader's release. The last four bytes
    // are string indices 1, 2, 3 and a configuration count of 1.
    const Case cases[] = {
        {"default",
         {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, lo(velmo::kVendorId), hi(velmo::kVendorId), lo(velmo::kProductId),
          hi(velmo::kProductId), lo(velmo::kDeviceRelease), hi(velmo::kDeviceRelease), 1, 2, 3, 1}},
        {"dfu-only",
         {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64, lo(velmo::kVendorId), hi(velmo::kVendorId), lo(velmo::kProductId),
          hi(velmo::kProductId), lo(kLoaderRelease), hi(kLoaderRelease), 1, 2, 3, 1}},
    };
    for (const Case& c : cases) {
        SimulatedDevice dev(*variantByName(c.variant));
        const std::vector<uint8_t> got = Host(dev).descriptor(kDeviceDescriptor).bytes;
        EXPECT_EQ(got, c.expected) << c.variant << "\n got " << hexOf(got) << "\nwant " << hexOf(c.expected);
    }
}

// The normal configuration, descriptor by descriptor: type, the byte after the
// type (interface number, endpoint address, subtype) and the length the
// standards give each kind.
TEST(NormalConfiguration, DescriptorSequence) {
    struct Expect {
        uint8_t type;
        int key;  // -1: not checked
        uint8_t length;
    };
    // Order matters here, because entry i is compared with the i-th descriptor walked. Adding or
    // removing a descriptor means editing this table at the same place. The 39 lengths add up to
    // 371 bytes, which is the size of the default configuration.
    constexpr Expect kSequence[] = {
        {0x02, -1, 9},                                                          // configuration
        {0x0B, 0, 8},                                                           // association from interface 0
        {0x04, 0, 9},     {0x24, 0x01, 9},  {0x24, 0x0A, 8},                    // AC, header, clock source
        {0x24, 0x02, 17}, {0x24, 0x06, 18}, {0x24, 0x03, 12},                   // playback path
        {0x24, 0x02, 17}, {0x24, 0x06, 18}, {0x24, 0x03, 12},                   // capture path
        {0x04, 1, 9},     {0x04, 1, 9},     {0x24, 0x01, 16}, {0x24, 0x02, 6},  // playback streaming
        {0x05, 0x01, 7},  {0x25, 0x01, 8},  {0x04, 2, 9},     {0x04, 2, 9},
        {0x24, 0x01, 16}, {0x24, 0x02, 6},                                      // capture streaming
        {0x05, 0x82, 7},  {0x25, 0x01, 8},  {0x04, 3, 9},     {0x21, 0x0B, 9},  // firmware update
        {0x04, 4, 9},     {0x24, 0x01, 7},                                      // MIDI, header
        {0x24, 0x02, 6},  {0x24, 0x03, 9},  {0x24, 0x02, 6},  {0x24, 0x03, 9},  // cable 0's jacks
        {0x24, 0x02, 6},  {0x24, 0x03, 9},  {0x24, 0x02, 6},  {0x24, 0x03, 9},  // cable 1's jacks
        {0x05, 0x03, 9},  {0x25, 0x01, 6},  {0x05, 0x84, 9},  {0x25, 0x01, 6},
    };
    const std::vector<uint8_t> b = configurationOf(Config{});
    const auto parsed = parseConfiguration(b);
    ASSERT_TRUE(parsed.complete) << hexOf(b);
    // This has to be fatal: the loop indexes kSequence with the parsed count, so a longer
    // configuration would read past the end of the table.
    ASSERT_EQ(parsed.all.size(), std::size(kSequence)) << hexOf(b);
    for (size_t i = 0; i < parsed.all.size(); ++i) {
        const DescriptorView& d = parsed.all[i];
        const Expect& e = kSequence[i];
        EXPECT_EQ(d.type, e.type) << "descriptor " << i << " at " << d.offset;
        EXPECT_EQ(d.length, e.length) << "descriptor " << i << " at " << d.offset;
        if (e.key >= 0) {
            EXPECT_EQ(b[d.offset + 2], e.key) << "descriptor " << i << " at " << d.offset;
        }
    }
}

TEST(NormalConfiguration, TotalsAndCounts) {
    const std::vector<uint8_t> b = configurationOf(Config{});
    const auto p = parseConfiguration(b);
    EXPECT_EQ(p.totalLength, b.size());
    // Alternate settings repeat an interface number, so a set is needed to compare with the
    // header's count. The default layout has seven interface descriptors but five numbers, as
    // interfaces 1 and 2 have two settings each.
    std::set<uint8_t> numbers;
    for (const auto& i : p.interfaces) {
        numbers.insert(i.number);
        // Checked per alternate setting, not per interface number: setting 0 of a streaming
        // interface declares no endpoint and setting 1 declares one.
        EXPECT_EQ(i.declaredEndpoints, i.endpointsFollowing)
            << "interface " << int(i.number) << " alt " << int(i.alternate);
    }
    EXPECT_EQ(p.numInterfaces, numbers.size());
    EXPECT_EQ(b[5], kConfigurationValue);

    // Class-specific totals: each header counts itself and everything up to
    // the next interface (for MIDI that includes the endpoints).
    const auto blockFrom = [&](size_t index) {
        // Starts after the header itself and stops at the next interface descriptor or at the end
        // of the list. With the lengths in the sequence above, the audio control header is at
        // offset 26 and the next interface at 137, giving 111. The MIDI header is at 274 with no
        // interface after it, so the buffer size is used: 371 - 274 = 97.
        size_t next = index + 1;
        while (next < p.all.size() && p.all[next].type != 0x04) {
            ++next;
        }
        return (next < p.all.size() ? p.all[next].offset : b.size()) - p.all[index].offset;
    };
    int headers = 0;
    // Starts at 1 because the body looks back at the descriptor before this one. Nothing is lost,
    // as descriptor 0 is the configuration header.
    for (size_t i = 1; i < p.all.size(); ++i) {
        const DescriptorView& d = p.all[i];
        // Type 0x24 with subtype 0x01 is not unique to the two headers: the streaming interfaces'
        // general descriptors use the same pair and also directly follow an interface descriptor.
        // They get past this test and are dropped below, because their interface subclass is 0x02,
        // which matches neither branch.
        if (d.type != 0x24 || b[d.offset + 2] != 0x01 || p.all[i - 1].type != 0x04) {
            continue;
        }
        const uint8_t subclass = b[p.all[i - 1].offset + 6];
        if (subclass == 0x01) {
            EXPECT_EQ(le16(b, d.offset + 3), 0x0200) << "bcdADC";
            // The total sits at byte 6 in the audio control header, since a category byte follows
            // the release number. The MIDI header has no such byte, so its total is at byte 5.
            EXPECT_EQ(le16(b, d.offset + 6), blockFrom(i)) << "audio control total";
            ++headers;
        } else if (subclass == 0x03) {
            EXPECT_EQ(le16(b, d.offset + 3), 0x0100) << "bcdMSC";
            EXPECT_EQ(le16(b, d.offset + 5), blockFrom(i)) << "MIDI streaming total";
            ++headers;
        }
    }
    // Keeps the loop from passing without checking anything: if a header were missing or moved
    // away from its interface descriptor, the branches above would simply not run.
    EXPECT_EQ(headers, 2);
}

TEST(NormalConfiguration, InterfacesAndEndpoints) {
    struct If {
        uint8_t number, alternate, cls, subclass, protocol, endpoints;
    };
    // Listed in descriptor order, so a streaming interface takes two rows. Its setting 0 has no
    // endpoints, which lets the host stop the stream and release its bandwidth; setting 1 carries
    // the isochronous endpoint. Class 0xFE, subclass 1, protocol 1 is firmware update in its
    // run-time form, as opposed to protocol 2 in update mode.
    constexpr If kInterfaces[] = {
        {0, 0, 0x01, 0x01, 0x20, 0}, {1, 0, 0x01, 0x02, 0x20, 0}, {1, 1, 0x01, 0x02, 0x20, 1},
        {2, 0, 0x01, 0x02, 0x20, 0}, {2, 1, 0x01, 0x02, 0x20, 1}, {3, 0, 0xFE, 0x01, 0x01, 0},
        {4, 0, 0x01, 0x03, 0x00, 2},
    };
    // Bit 7 of the address gives the direction, so 0x82 is endpoint 2 IN. In the attributes, bits
    // 0 and 1 are the transfer type, bits 2 and 3 the synchronisation and bits 4 and 5 the usage.
    // 0x05 is therefore isochronous plus asynchronous, and 0x25 adds usage 2, implicit feedback
    // data.
    struct Ep {
        uint8_t interface, alternate, address, attributes;
        uint16_t maxPacket;
        uint8_t interval;
    };
    // Playback: isochronous, asynchronous, data. Capture: isochronous,
    // asynchronous, implicit feedback for playback. MIDI: bulk.
    constexpr Ep kEndpoints[] = {
        {1, 1, 0x01, 0x05, 1024, 1},
        {2, 1, 0x82, 0x25, 1024, 1},
        {4, 0, 0x03, 0x02, 512, 0},
        {4, 0, 0x84, 0x02, 512, 0},
    };
    const auto p = parseConfiguration(configurationOf(Config{}));
    ASSERT_EQ(p.interfaces.size(), std::size(kInterfaces));
    for (size_t i = 0; i < p.interfaces.size(); ++i) {
        const auto& got = p.interfaces[i];
        const If& e = kInterfaces[i];
        // The fields are compared as one condition so that a mismatch prints the whole descriptor.
        // The int casts in the message are needed because a uint8_t would be streamed as a
        // character.
        EXPECT_TRUE(got.number == e.number && got.alternate == e.alternate && got.cls == e.cls &&
                    got.subclass == e.subclass && got.protocol == e.protocol && got.declaredEndpoints == e.endpoints)
            << "interface descriptor " << i << ": " << int(got.number) << "/" << int(got.alternate) << " class "
            << int(got.cls) << "/" << int(got.subclass) << "/" << int(got.protocol) << " eps "
            << int(got.declaredEndpoints);
    }
    ASSERT_EQ(p.endpoints.size(), std::size(kEndpoints));
    for (size_t i = 0; i < p.endpoints.size(); ++i) {
        const auto& got = p.endpoints[i];
        const Ep& e = kEndpoints[i];
        // The message returns to decimal for the packet size because std::hex stays in force on a
        // stream until it is changed.
        EXPECT_TRUE(got.interface == e.interface && got.alternate == e.alternate && got.address == e.address &&
                    got.attributes == e.attributes && got.maxPacket == e.maxPacket && got.interval == e.interval)
            << "endpoint " << i << ": address " << std::hex << int(got.address) << " attributes " << int(got.attributes)
            << " max " << std::dec << got.maxPacket << " interval " << int(got.interval);
    }
}

// Finds the class-specific interface descriptor with `subtype` whose byte 3 (an
// entity id, a terminal link) is `id`.
size_t findEntity(const std::vector<uint8_t>& b, uint8_t subtype, uint8_t id) {
    // The first match wins, and subtypes are reused: 0x02 marks an input terminal, a streaming
    // format and a MIDI IN jack. Looking up a terminal therefore relies on the audio control
    // descriptors coming first. A failed search records a failure but does not stop the test; the
    // caller goes on with offset 0, the configuration header, so its later messages then say
    // nothing about the entity.
    for (const DescriptorView& d : walkDescriptors(b).descriptors) {
        if (d.type == 0x24 && b[d.offset + 2] == subtype && b[d.offset + 3] == id) {
            return d.offset;
        }
    }
    ADD_FAILURE() << "no subtype " << int(subtype) << " id " << int(id);
    return 0;
}

TEST(NormalConfiguration, AudioFunctionFields) {
    const std::vector<uint8_t> b = configurationOf(Config{});
    // One association over the three audio interfaces, audio class 2.0.
    const DescriptorView iad = walkDescriptors(b).descriptors.at(1);
    ASSERT_EQ(iad.type, kInterfaceAssociationDescriptor);
    // Compares bytes 2 to 7, leaving out length and type: first interface 0, three interfaces,
    // audio class, no subclass, protocol 0x20 for version 2.0, and no string.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(iad.offset) + 2,
                                   b.begin() + static_cast<std::ptrdiff_t>(iad.offset) + 8),
              (std::vector<uint8_t>{0, 3, 0x01, 0x00, 0x20, 0}));
    const size_t clock = findEntity(b, 0x0A, 0x29);
    EXPECT_EQ(b[clock + 4], 0x03) << "internal programmable clock";

    struct Unit {
        uint8_t id, source;
    };
    // Ties each feature unit to the input terminal that feeds it, so swapping the playback and
    // capture sources would fail here.
    for (const Unit u : {Unit{10, kPlaybackInputTerminal}, Unit{11, kCaptureInputTerminal}}) {
        const size_t at = findEntity(b, 0x06, u.id);
        EXPECT_EQ(b[at + 4], u.source) << "unit " << int(u.id);
        // The control maps are 32 bits wide, one for the master channel and one for each of two
        // channels, at bytes 5, 9 and 13. With the string index behind them that makes 5 + 3 * 4 +
        // 1 = 18, the length in the sequence test. Each control takes two bits, so 0x0F makes mute
        // and volume host-programmable per channel, and the zero master map offers neither there.
        EXPECT_EQ(testing::le32(b, at + 5), 0u) << "unit " << int(u.id) << " master controls";
        EXPECT_EQ(testing::le32(b, at + 9), 0x0Fu) << "unit " << int(u.id) << " channel 1";
        EXPECT_EQ(testing::le32(b, at + 13), 0x0Fu) << "unit " << int(u.id) << " channel 2";
    }
    // Every terminal runs on the one clock.
    for (const uint8_t it : {kPlaybackInputTerminal, kCaptureInputTerminal}) {
        EXPECT_EQ(b[findEntity(b, 0x02, it) + 7], 0x29) << "input terminal " << int(it);
    }
    // The clock id is one byte further on than in an input terminal, because an output terminal
    // holds its source id at byte 7.
    for (const uint8_t ot : {kPlaybackOutputTerminal, kCaptureOutputTerminal}) {
        EXPECT_EQ(b[findEntity(b, 0x03, ot) + 8], 0x29) << "output terminal " << int(ot);
    }
    // The streaming interfaces link to the USB-streaming terminals and carry
    // 24 bits in 4-byte subslots, two channels.
    for (const uint8_t link : {kPlaybackInputTerminal, kCaptureOutputTerminal}) {
        const size_t general = findEntity(b, 0x01, link);
        EXPECT_EQ(b[general + 10], 2) << "channels, link " << int(link);
        // Steps over the general descriptor by its own length, 16 in the default layout, so the
        // format descriptor must follow it directly. The subtype check on the next line confirms
        // that.
        const size_t format = general + b[general];
        EXPECT_EQ(b[format + 2], 0x02);
        EXPECT_EQ(b[format + 4], 4) << "subslot";
        EXPECT_EQ(b[format + 5], 24) << "bit resolution";
    }
}

TEST(NormalConfiguration, FirmwareUpdateFunctionalDescriptor) {
    const std::vector<uint8_t> b = configurationOf(Config{});
    for (const DescriptorView& d : walkDescriptors(b).descriptors) {
        if (d.type == kDfuFunctionalDescriptor) {
            const uint8_t attributes = b[d.offset + 2];
            EXPECT_NE(attributes & kDfuWillDetach, 0);
            // Without this bit a device does not promise to answer requests after it has
            // programmed an image, so a host should expect to need a reset before talking to it
            // again.
            EXPECT_EQ(attributes & kDfuManifestationTolerant, 0);
            EXPECT_NE(attributes & kDfuCanUpload, 0);
            EXPECT_NE(attributes & kDfuCanDownload, 0);
            EXPECT_EQ(le16(b, d.offset + 5), 64) << "wTransferSize";
            EXPECT_EQ(le16(b, d.offset + 7), 0x0110) << "bcdDFUVersion";
            // Returning at the first functional descriptor is what makes the FAIL below mean that
            // none was found.
            return;
        }
    }
    FAIL() << "no functional descriptor in " << hexOf(b);
}

TEST(UpdateOnlyConfiguration, OneDfuModeInterface) {
    const std::vector<uint8_t> b = configurationOf(*variantByName("dfu-only"));
    const auto p = parseConfiguration(b);
    ASSERT_TRUE(p.complete) << hexOf(b);
    EXPECT_EQ(p.totalLength, b.size());
    // Three descriptors of 9 bytes each: configuration, interface and firmware-update functional
    // descriptor.
    EXPECT_EQ(b.size(), 27u) << hexOf(b);
    EXPECT_EQ(p.numInterfaces, 1);
    ASSERT_EQ(p.interfaces.size(), 1u);
    const auto& i = p.interfaces[0];
    EXPECT_EQ(i.number, 0);
    EXPECT_EQ(i.cls, 0xFE);
    EXPECT_EQ(i.subclass, 0x01);
    EXPECT_EQ(i.protocol, 0x02);
    EXPECT_EQ(p.all.back().type, kDfuFunctionalDescriptor);
}

TEST(StringDescriptors, LanguageAndTexts) {
    SimulatedDevice dev;
    Host host(dev);
    // Index 0 returns language codes instead of text. After length 4 and type 3 comes 0x0409, US
    // English, low byte first; the same code is passed when the texts are read below.
    EXPECT_EQ(host.descriptor(kStringDescriptor, 0).bytes, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    struct Case {
        uint8_t index;
        std::string text;
    };
    const Case cases[] = {{1, "Orvane Audio"}, {2, "Velmo USB Audio"}, {3, Config{}.serial}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> got = host.descriptor(kStringDescriptor, c.index, 0xFF, 0x0409).bytes;
        // The length byte covers the two header bytes and two bytes per character, so the 12
        // characters of string 1 give 2 + 2 * 12 = 26. The text is UTF-16 with the low byte first,
        // and writing 0 as the upper byte is right for ASCII text.
        std::vector<uint8_t> want{static_cast<uint8_t>(2 + 2 * c.text.size()), 3};
        for (char ch : c.text) {
            want.push_back(static_cast<uint8_t>(ch));
            want.push_back(0);
        }
        EXPECT_EQ(got, want) << "string " << int(c.index) << "\n got " << hexOf(got) << "\nwant " << hexOf(want);
    }
}

// --- Variants -------------------------------------------------------------

TEST(Variants, EveryNamedVariantIsWellFormed) {
    // The shipping six and the streaming ones; each must stand on its own.
    ASSERT_GE(variants().size(), 6u);
    for (const VariantInfo& v : variants()) {
        const std::optional<Config> c = variantByName(v.name);
        // Fatal because the optional is dereferenced straight after. A variant that is listed but
        // cannot be looked up by its name ends the test here.
        ASSERT_TRUE(c) << v.name;
        EXPECT_EQ(c->name, v.name);
        EXPECT_FALSE(v.summary.empty()) << v.name;
        const std::vector<uint8_t> b = configurationOf(*c);
        const auto p = parseConfiguration(b);
        EXPECT_TRUE(p.complete) << v.name << ": " << hexOf(b);
        EXPECT_EQ(p.totalLength, b.size()) << v.name;
        std::set<uint8_t> numbers;
        for (const auto& i : p.interfaces) {
            numbers.insert(i.number);
            EXPECT_EQ(i.declaredEndpoints, i.endpointsFollowing) << v.name << " interface " << int(i.number);
        }
        EXPECT_EQ(p.numInterfaces, numbers.size()) << v.name;
    }
    EXPECT_FALSE(variantByName("no-such-variant"));
    EXPECT_FALSE(variantByName(""));
}

TEST(Variants, NoMidiHasNoBulkPipes) {
    const auto p = parseConfiguration(configurationOf(*variantByName("no-midi")));
    // The default layout's five interface numbers less the MIDI one.
    EXPECT_EQ(p.numInterfaces, 4);
    for (const auto& e : p.endpoints) {
        // The low two bits of the attributes hold the transfer type, and 2 is bulk. Masking
        // matters because isochronous endpoints also set higher bits.
        EXPECT_NE(e.attributes & 0x03, 0x02) << "bulk endpoint " << std::hex << int(e.address);
    }
}

TEST(Variants, DfuOnlyStartsInUpdateMode) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    EXPECT_EQ(dev.mode(), Mode::UpdateOnly);
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle);
    EXPECT_EQ(dev.updateInterface(), 0);
}

TEST(Variants, ForeignIdsInBothModes) {
    SimulatedDevice dev(*variantByName("foreign-ids"));
    Host host(dev);
    // Reads the descriptor anew on each call, so the same checks run before and after the mode
    // change. The mode is part of the message, which tells the two calls apart.
    const auto checkIds = [&] {
        const std::vector<uint8_t> d = host.descriptor(kDeviceDescriptor).bytes;
        EXPECT_EQ(le16(d, 8), kForeignVendorId) << toString(dev.mode());
        EXPECT_EQ(le16(d, 10), kForeignProductId) << toString(dev.mode());
        // Guards the test itself: if the foreign vendor id equalled the normal one, the checks
        // above would prove nothing.
        EXPECT_NE(le16(d, 8), velmo::kVendorId);
    };
    checkIds();
    host.configure();
    // No bus reset is issued before the mode check, so the device is expected to leave normal mode
    // by itself on a detach request, as its will-detach attribute announces.
    host.dfuOut(DfuRequest::Detach, 100);
    ASSERT_EQ(dev.mode(), Mode::UpdateOnly);
    checkIds();
}

TEST(Variants, GappedInterfacesPutUpdateAndMidiAfterTheGap) {
    const auto p = parseConfiguration(configurationOf(*variantByName("gapped-interfaces")));
    std::set<uint8_t> numbers;
    for (const auto& i : p.interfaces) {
        numbers.insert(i.number);
    }
    // Number 3, which firmware update has in the default layout, is left unused. A host that
    // treats the interface count as the highest number plus one would get 5 and miss interface 5.
    EXPECT_EQ(numbers, (std::set<uint8_t>{0, 1, 2, 4, 5}));
    for (const auto& i : p.interfaces) {
        if (i.cls == 0xFE) {
            EXPECT_EQ(i.number, 4);
        }
        if (i.cls == 0x01 && i.subclass == 0x03) {
            EXPECT_EQ(i.number, 5);
        }
    }
    // Asks the device itself as well, since the number it answers update requests on has to agree
    // with the one in its descriptors.
    SimulatedDevice dev(*variantByName("gapped-interfaces"));
    EXPECT_EQ(dev.updateInterface(), 4);
}

// Pipes are what setting 0 of every interface opens once configured.
TEST(Variants, ManyPipesPutsMidiPastTheThirtiethPipe) {
    const auto p = parseConfiguration(configurationOf(*variantByName("many-pipes")));
    EXPECT_GT(p.endpoints.size(), 30u);
    std::vector<uint8_t> pipes;
    for (const auto& e : p.endpoints) {
        // Endpoints of other alternate settings open no pipe at configuration time. In the default
        // layout that leaves out both streaming endpoints, which belong to setting 1.
        if (e.alternate == 0) {
            pipes.push_back(e.address);
        }
    }
    const auto position = [&](uint8_t address) {
        // Positions count from 1, so a result above 30 means that at least thirty pipes come
        // before this one.
        return std::find(pipes.begin(), pipes.end(), address) - pipes.begin() + 1;
    };
    EXPECT_GT(position(kMidiOutEndpoint), 30) << hexOf(pipes);
    EXPECT_GT(position(kMidiInEndpoint), 30) << hexOf(pipes);
    // The padding never borrows the streaming or MIDI addresses.
    for (const uint8_t own : {kPlaybackEndpoint, kCaptureEndpoint, kMidiOutEndpoint, kMidiInEndpoint}) {
        // Counts over all alternate settings, not just setting 0, so a padding endpoint that
        // reused one of these addresses in another setting would be caught as well.
        EXPECT_EQ(
            std::count_if(p.endpoints.begin(), p.endpoints.end(), [&](const auto& e) { return e.address == own; }), 1)
            << std::hex << int(own);
    }
}

TEST(Variants, OverclaimedInterfaceCount) {
    const auto p = parseConfiguration(configurationOf(overclaimedInterfaces()));
    std::set<uint8_t> numbers;
    for (const auto& i : p.interfaces) {
        numbers.insert(i.number);
    }
    // The descriptors still walk cleanly to the end. The damage is confined to the header's
    // interface count, so a host finds it by comparing that count with the distinct numbers.
    EXPECT_TRUE(p.complete);
    EXPECT_GT(p.numInterfaces, numbers.size());
}

// --- Malformations --------------------------------------------------------

class Malformed : public ::testing::TestWithParam<Malformation> {};

TEST_P(Malformed, DamageIsWhereItShouldBe) {
    SimulatedDevice dev(malformed(GetParam()));
    Host host(dev);
    // The 9-byte read gives the total that the header claims, while b holds the bytes the host
    // collected. The cases below depend on keeping the two apart.
    const std::vector<uint8_t> header = host.descriptor(kConfigurationDescriptor, 0, 9).bytes;
    const std::vector<uint8_t> b = host.configuration();
    ASSERT_EQ(header.size(), 9u);
    const size_t claimed = le16(header, 2);
    const auto walk = walkDescriptors(b);
    switch (GetParam()) {
        case Malformation::ZeroLengthInMiddle:
            EXPECT_EQ(claimed, b.size());
            ASSERT_FALSE(walk.complete);
            // A descriptor of length 0 gives a walker no way forward, so the walk has to stop on
            // it. The bounds keep the damage beyond the 9-byte header and near the middle: for 371
            // bytes the offset must lie between 10 and 248.
            EXPECT_EQ(b[walk.stoppedAt], 0);
            EXPECT_GT(walk.stoppedAt, 9u);
            EXPECT_LT(walk.stoppedAt, b.size() / 2 + 64);
            break;
        case Malformation::LengthOverrunsTotal:
            EXPECT_EQ(claimed, b.size());
            ASSERT_FALSE(walk.complete);
            // The walk stops at the start of the offending descriptor, so adding that descriptor's
            // own length must take it past the claimed total.
            EXPECT_GT(walk.stoppedAt + b[walk.stoppedAt], claimed);
            break;
        case Malformation::TotalLengthTooLarge:
            EXPECT_GT(claimed, b.size());
            // The walk is bounded by the bytes received and not by the claimed total, so it
            // finishes although the header promises more.
            EXPECT_TRUE(walk.complete);
            break;
        case Malformation::TotalLengthTooSmall:
            // A total below 9 does not even cover the configuration header that contains it.
            EXPECT_LT(claimed, 9u);
            EXPECT_TRUE(walk.complete);
            break;
        // Not among the instantiated values; it is listed so that the switch names this enumerator
        // too.
        case Malformation::None: break;
    }
    // Whatever the header says, the device returns what the host asks for, up to what it has.
    EXPECT_EQ(host.descriptor(kConfigurationDescriptor, 0, 20).bytes.size(), 20u);
    // The damage changes bytes in place, so a malformed configuration stays as long as the default
    // one.
    EXPECT_EQ(b.size(), configurationOf(Config{}).size());
}

INSTANTIATE_TEST_SUITE_P(All, Malformed,
                         ::testing::Values(Malformation::ZeroLengthInMiddle, Malformation::LengthOverrunsTotal,
                                           Malformation::TotalLengthTooLarge, Malformation::TotalLengthTooSmall),
                         [](const auto& p) {
                             // Test names may hold only letters, digits and underscores, so the
                             // hyphens in the malformation's name have to be replaced.
                             std::string s = toString(p.param);
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

}  // namespace
}  // namespace device
