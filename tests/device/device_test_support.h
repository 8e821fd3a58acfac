// Shared helpers for the simulated device's tests: a host that sends control
// transfers the way the bus does (idle() after each), a port that records what
// the device tells it, and a minimal parse of a configuration descriptor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/descriptor_bytes.h"
#include "device/dfu.h"
#include "device/request_match.h"
#include "device/simulated_device.h"

namespace device::testing {

// Gives the device tests a host side, a bus port and a descriptor reader. Host turns each call
// into a setup packet, passes it to control(), then calls idle(), and returns the outcome with the
// bytes as a Reply. RecordingPort logs connects and disconnects and can call back into a test so
// that it enumerates again. parseConfiguration() sorts the result of walkDescriptors() into
// interfaces and endpoints. Host and RecordingPort keep a reference to the device, so the device
// must outlive them.
struct Reply {
    usb::ControlOutcome outcome;
    std::vector<uint8_t> bytes;  // IN: what came back

    bool ok() const { return outcome.result == usb::TransferResult::Ok; }
    bool stalled() const { return outcome.result == usb::TransferResult::Stall; }
    bool unanswered() const { return outcome.result == usb::TransferResult::NoResponse; }
};

inline std::string hexOf(const std::vector<uint8_t>& bytes) { return hex(bytes); }

// Reads through at(), so a descriptor that is too short throws instead of reading past the end.
// The low byte comes first: 0x2C, 0x01 gives 0x012C, which is 300.
inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

// Talks to the device through control(), calling idle() after every transfer
// as the bus does.
class Host {
public:
    explicit Host(SimulatedDevice& device) : device_(device) {}

    // The buffer starts as 0xCC, so a byte the device counts in its length but does not write
    // shows up as 0xCC and not as a plausible zero.
    Reply in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        std::vector<uint8_t> buffer(length, 0xCC);
        const usb::ControlOutcome outcome = device_.control({type, request, value, index, length}, buffer);
        // After a stall or no answer the bytes are empty, so none of the 0xCC fill reaches a test.
        buffer.resize(outcome.result == usb::TransferResult::Ok ? outcome.length : 0);
        device_.idle();
        return {outcome, buffer};
    }

    // The length field of the setup packet comes from data.size(), so the two agree for data of up
    // to 65535 bytes.
    Reply out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
        const usb::ControlOutcome outcome =
            device_.control({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
        device_.idle();
        return {outcome, {}};
    }

    // The descriptor type goes in the high byte of value and the index in the low one: type 0x02,
    // index 0 gives 0x0200. The default length asks for as much as a control transfer can carry.
    Reply descriptor(uint8_t type, uint8_t index = 0, uint16_t length = 0xFFFF, uint16_t language = 0) {
        return in(0x80, 6, static_cast<uint16_t>(type << 8 | index), language, length);
    }
    std::vector<uint8_t> configuration() { return descriptor(0x02).bytes; }

    // A failed ASSERT_TRUE returns from this function only; the calling test carries on.
    void configure() { ASSERT_TRUE(out(0x00, 9, 1, 0).ok()) << device_.transcript().toString(); }
    // SET_INTERFACE carries the alternate in value and the interface in index, hence the swapped
    // order.
    Reply setInterface(uint8_t interface, uint8_t alternate) { return out(0x01, 11, alternate, interface); }

    // Firmware-update requests to the device's firmware-update interface.
    Reply dfuOut(DfuRequest r, uint16_t value = 0, std::vector<uint8_t> data = {}) {
        // The interface number is asked for on each call, because it is not the same in every mode
        // and variant.
        return out(0x21, static_cast<uint8_t>(r), value, device_.updateInterface(), std::move(data));
    }
    Reply dfuIn(DfuRequest r, uint16_t value, uint16_t length) {
        return in(0xA1, static_cast<uint8_t>(r), value, device_.updateInterface(), length);
    }
    Reply command(uint8_t code, uint16_t index) { return out(0x21, code, 0, index); }

    struct DfuReport {
        bool ok = false;
        DfuStatus status = DfuStatus::Ok;
        uint32_t pollMs = 0;
        DfuState state = DfuState::AppIdle;
    };
    // A failed or wrongly sized read gives the defaults, status Ok and state AppIdle, so only the
    // ok field tells it from a real report.
    DfuReport getStatus() {
        const Reply r = dfuIn(DfuRequest::GetStatus, 0, kDfuGetStatusLength);
        if (!r.ok() || r.bytes.size() != kDfuGetStatusLength) {
            return {};
        }
        // The poll time is three bytes, lowest first: 0x45, 0x23, 0x01 gives 0x012345 ms.
        return {true, static_cast<DfuStatus>(r.bytes[0]),
                static_cast<uint32_t>(r.bytes[1] | r.bytes[2] << 8 | r.bytes[3] << 16),
                static_cast<DfuState>(r.bytes[4])};
    }

private:
    SimulatedDevice& device_;
};

// Records what the device tells its port, with the device's mode at that moment.
class RecordingPort final : public usb::BusPort {
public:
    explicit RecordingPort(SimulatedDevice& device) : device_(device) {}

    void deviceDisconnected() override { events.push_back(std::string("disconnected:") + toString(device_.mode())); }
    void deviceConnected() override {
        // Logged before the callback runs, so events caused by enumerating again come after this
        // one.
        events.push_back(std::string("connected:") + toString(device_.mode()));
        if (onConnect) {
            onConnect();
        }
    }

    std::vector<std::string> events;
    std::function<void()> onConnect;  // e.g. enumerate again, as a bus would

private:
    SimulatedDevice& device_;
};

// Just enough of a configuration descriptor to check its shape.
struct ParsedEndpoint {
    uint8_t interface;
    uint8_t alternate;
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
    uint8_t length;
};
struct ParsedInterface {
    uint8_t number;
    uint8_t alternate;
    uint8_t declaredEndpoints;
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
    // Counted while parsing, for comparison with declaredEndpoints.
    size_t endpointsFollowing = 0;
};
struct ParsedConfiguration {
    bool complete = false;
    uint16_t totalLength = 0;
    uint8_t numInterfaces = 0;
    std::vector<ParsedInterface> interfaces;
    std::vector<ParsedEndpoint> endpoints;
    std::vector<DescriptorView> all;
};

inline ParsedConfiguration parseConfiguration(const std::vector<uint8_t>& b) {
    ParsedConfiguration p;
    const DescriptorWalk walk = walkDescriptors(b);
    p.complete = walk.complete;
    p.all = walk.descriptors;
    // A buffer shorter than the nine-byte configuration header leaves both fields at 0.
    if (b.size() >= 9) {
        p.totalLength = le16(b, 2);
        p.numInterfaces = b[4];
    }
    for (const DescriptorView& d : walk.descriptors) {
        const size_t o = d.offset;
        if (d.type == 0x04 && d.length >= 9) {
            p.interfaces.push_back({b[o + 2], b[o + 3], b[o + 4], b[o + 5], b[o + 6], b[o + 7]});
        } else if (d.type == 0x05 && d.length >= 7 && !p.interfaces.empty()) {
            // An endpoint descriptor does not name its interface, so it belongs to the last
            // interface descriptor before it. One that precedes every interface appears only in
            // p.all.
            ++p.interfaces.back().endpointsFollowing;
            p.endpoints.push_back({p.interfaces.back().number, p.interfaces.back().alternate, b[o + 2], b[o + 3],
                                   le16(b, o + 4), b[o + 6], d.length});
        }
    }
    return p;
}

}  // namespace device::testing
