// BusCore: what every part of the bus driver shares with the bus object - the
// handle source, the counters, the microframe schedule - and BusWork, the marker that keeps device
// events (BusPort calls) out of the middle of the bus's own work.
//
// A backend may leave the bus or come back from its idle() hook, that is from
// inside a URB, an enumeration or a listener call. Acting on that at once would
// re-enter the bus mid-transfer (the listener tears the device's stack down and
// sends URBs of its own). So an event only marks the device gone at once; the
// removal and re-enumeration wait until the outermost BusWork of that bus on
// this thread ends, and run at passive level with no bus lock held.
#pragma once

#include <atomic>

#include "platform/usb/active_configuration.h"
#include "platform/usb/schedule.h"

namespace usb::detail {

class BusCore {
public:
    HandleSource handles;
    std::atomic<uint64_t> urbsSubmitted{0};
    std::atomic<uint64_t> urbsFailed{0};
    // The asynchronous side: isochronous and bulk transfers in microframes.
    Schedule schedule;

    explicit BusCore(MicroframePacing pacing) : schedule(urbsFailed, pacing) {}

    // Handles the device events that arrived meanwhile. Does nothing at
    // DISPATCH_LEVEL: they wait for the next bus call at passive level.
    virtual void handleDeferredEvents() = 0;

protected:
    virtual ~BusCore() = default;
};

class BusWork {
public:
    // `handleEventsOnExit`: false for the event handler's own scope, which
    // loops over the events itself.
    explicit BusWork(BusCore& bus, bool handleEventsOnExit = true);
    ~BusWork();
    BusWork(const BusWork&) = delete;
    BusWork& operator=(const BusWork&) = delete;

    // Whether this thread is inside work of `bus`.
    static bool active(const BusCore& bus);

private:
    BusCore& bus_;
    BusWork* outer_;
    bool handleEventsOnExit_;
};

}  // namespace usb::detail
