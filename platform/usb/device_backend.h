// The seam between the bus driver and whatever sits at the far end of the cable.
//
// A backend is a USB device as the host controller sees it: it answers control
// transfers on endpoint 0 (standard, class and vendor requests alike) and, in
// later work, moves data on its other endpoints once per 125 us microframe.
// The bus driver (platform/usb/bus) is the only caller; it builds pipe
// information from the descriptors it reads here, as a real bus driver does.
//
// Calls arrive at passive level from one thread at a time for endpoint 0; a
// backend never calls back into the bus from inside a transfer except through
// the BusPort it was attached to.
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
};

}  // namespace usb
