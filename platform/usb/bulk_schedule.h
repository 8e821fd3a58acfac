// Bulk (and interrupt) transfers on the microframe schedule: the checks at
// submission and one packet per microframe for the transfer at the head of a
// pipe's queue. IN ends at a short packet (fewer bytes than the maximum
// packet size) or when the buffer is full; OUT ends once every byte has been
// accepted (a zero-length transfer sends one zero-length packet). A NAK
// leaves the packet for the next microframe, so a bulk IN transfer to a
// device with nothing to say stays pending until it is cancelled. Interrupt
// pipes are carried the same way, polled every microframe.
//
// The bytes moved so far live in the URB's host controller area. Called under
// the schedule lock at DISPATCH_LEVEL (check and begin at the submitter's
// level, up to DISPATCH_LEVEL). Never allocates, never waits.
#pragma once

#include "platform/usb/active_configuration.h"
#include "platform/usb/device_backend.h"
#include "platform/usb/urb.h"

namespace usb::detail::bulk {

// Why the bus refuses this URB on `pipe`, or USBD_STATUS_SUCCESS.
USBD_STATUS check(const URB& urb, const Pipe& pipe);

void begin(URB& urb);

// Carries one packet. True when the transfer has ended, with its status in
// `status` and TransferBufferLength set to the bytes moved.
bool carry(DeviceBackend& backend, const Pipe& pipe, URB& urb, USBD_STATUS& status);

// Ends the transfer early; TransferBufferLength becomes the bytes moved so far.
void abandon(URB& urb);

// Whether carry() has ended it (it may wait in its queue for its cancel
// routine, which got there first).
bool ended(const URB& urb);

}  // namespace usb::detail::bulk
