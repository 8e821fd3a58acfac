// The seam between the bus driver and whatever sits at the far end of the cable.
//
// A backend is a USB device as the host controller sees it: it answers control
// transfers on endpoint 0 (standard, class and vendor requests alike) and
// moves data on its other endpoints once per 125 us microframe. The bus
// driver (platform/usb/bus) is the only caller; it builds pipe information
// from the descriptors it reads here, as a real bus driver does.
//
// Endpoint 0 calls arrive at passive level from one thread at a time. The
// microframe calls (microframe(), the isochronous and bulk hooks) come from
// the bus's schedule at DISPATCH_LEVEL, in microframe order - on the real
// clock often several microframes at once, late, the bus having slept until
// something was due; every microframe that ended before an endpoint 0 call is
// carried before that call reaches the device - and may overlap an endpoint 0
// call on another thread: a backend keeps its own state
// consistent between the two (it is the hardware; the bus does not lock it).
// Microframe calls must not wait for long, must not call into the bus, and
// never see a device that has left the bus. A backend never calls back into
// the bus from inside a transfer except through the BusPort it was attached to.
#pragma once

#include <cstdint>
#include <span>

namespace usb {

// The eight bytes of a control transfer's SETUP stage (USB 2.0, 9.3).
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

// How a transfer ended, as a host controller reports it.
enum class TransferResult {
    Ok,          // data stage (if any) and status stage completed
    Stall,       // the device answered with a STALL handshake
    NoResponse,  // the device did not answer (timeout, CRC error)
};

struct ControlOutcome {
    TransferResult result = TransferResult::Ok;
    uint32_t length = 0;  // bytes moved in the data stage
};

// How one packet on a data endpoint went. Isochronous packets have no
// handshake: for them only Ok (with a length) and NoResponse mean anything.
enum class PacketResult {
    Ok,          // data moved (IN: `length` bytes sent by the device)
    Nak,         // bulk: the device has no data (IN) or no room (OUT) yet; the host retries
    Stall,       // bulk: the endpoint is halted
    NoResponse,  // the device did not answer: endpoint not active, or no device
};

struct PacketOutcome {
    PacketResult result = PacketResult::Ok;
    uint32_t length = 0;
};

// Microframes are numbered from the bus clock's start: microframe n covers
// [n * 125 us, (n + 1) * 125 us).
inline constexpr uint32_t kMicroframesPerSecond = 8000;

// What a device may tell its upstream port: it leaves the bus (detach for a
// firmware update, a re-enumeration) and comes back, possibly as another device.
class BusPort {
public:
    virtual void deviceDisconnected() = 0;
    virtual void deviceConnected() = 0;

protected:
    ~BusPort() = default;
};

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;

    // One control transfer. For an IN request `data` has room for wLength bytes
    // and the backend fills up to that many; for an OUT request it holds the
    // wLength bytes the host sent.
    virtual ControlOutcome control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

    // The port this device is plugged into, or null when unplugged.
    virtual void attach(BusPort* port) = 0;

    // Called by the bus after every control transfer, whatever its outcome, and
    // whenever else it likes (some work falls due with time alone, such as a
    // firmware manifestation finishing). The device does its deferred work
    // here: leaving the bus and coming back as another device (through its
    // BusPort) never happens inside control(), so the bus is never re-entered
    // mid-transfer.
    virtual void idle() {}

    // The start of microframe `number`, before any packet of it: the device's
    // own clock runs here whether or not the host sends anything. The bus
    // calls it for every microframe while its schedule runs (while any pipe
    // of an isochronous endpoint is selected or any transfer is queued);
    // numbers may jump when the schedule was idle in between.
    virtual void microframe(uint64_t /*number*/) {}

    // One isochronous IN packet in microframe `number` on `endpoint`: the
    // device writes up to data.size() bytes (the host's room, at most the
    // endpoint's maximum packet size) and says how many.
    virtual PacketOutcome isochronousIn(uint8_t /*endpoint*/, uint64_t /*number*/, std::span<uint8_t> /*data*/) {
        return {PacketResult::NoResponse, 0};
    }
    // One isochronous OUT packet, exactly as the host sent it - possibly larger
    // than the endpoint allows (the host marks that packet failed; the device
    // may count it). No handshake: the host never learns what became of it.
    virtual void isochronousOut(uint8_t /*endpoint*/, uint64_t /*number*/, std::span<const uint8_t> /*data*/) {}

    // One bulk (or interrupt) packet. IN: up to data.size() bytes (at most the
    // maximum packet size); fewer than a maximum packet ends the transfer.
    // OUT: the packet, at most a maximum packet. Nak makes the host try again
    // in the next microframe. A backend without bulk endpoints never answers.
    virtual PacketOutcome bulkIn(uint8_t /*endpoint*/, std::span<uint8_t> /*data*/) {
        return {PacketResult::NoResponse, 0};
    }
    virtual PacketOutcome bulkOut(uint8_t /*endpoint*/, std::span<const uint8_t> /*data*/) {
        return {PacketResult::NoResponse, 0};
    }
    // For a bus that sleeps until something is due: the first microframe, at
    // or after `number`, in which a bulk IN poll of `endpoint` could be
    // answered with anything but NAK, as far as the device can tell now;
    // ~0 when only something from outside (the host's own packets) can
    // change that. The bus carries the microframes in between without asking,
    // so the answer must never be late. By default: `number`, ask every time.
    virtual uint64_t bulkInQuietUntil(uint8_t /*endpoint*/, uint64_t number) { return number; }
};

}  // namespace usb
