// The bus driver's dispatch routines: what its PDOs do with the request
// packets a function driver sends or passes down. IOCTL_INTERNAL_USB_SUBMIT_URB
// is carried on the device (urb_dispatch.cpp); plug-and-play and power
// requests succeed so a function driver can pass them down; everything else is
// refused with STATUS_INVALID_DEVICE_REQUEST.
//
// Each routine completes the packet before it returns, except isochronous and
// bulk transfers, which the schedule queues and answers with STATUS_PENDING.
#pragma once

#include "platform/km/io.h"

namespace usb::detail {

void installDispatch(DRIVER_OBJECT& driver);

}  // namespace usb::detail
