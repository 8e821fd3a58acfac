// DescriptorWalk: steps through USB descriptors lying one after another in a
// buffer that came from the device, never reading outside [buffer, buffer +
// length). Shared by the USB support library and the bus's configuration copy.
//
// Any level; touches only the buffer it is given. Never allocates. A walk ends
// at the end of the buffer or at the first malformed descriptor (bLength below
// the two bytes of its own header, or running past the end); it never skips
// over one, because nothing after a bad length can be trusted to be aligned on
// a descriptor.
#pragma once

#include <cstddef>

#include "platform/usb/descriptors.h"

namespace usb {

class DescriptorWalk {
public:
    // `start` must lie within the buffer (the end itself gives an empty walk);
    // anything else gives an empty, malformed walk.
    DescriptorWalk(const void* buffer, size_t length, const void* start);
    DescriptorWalk(const void* buffer, size_t length) : DescriptorWalk(buffer, length, buffer) {}

    // The descriptor at the cursor, moving the cursor past it; null when the
    // walk has ended.
    const USB_COMMON_DESCRIPTOR* next();

    // Whether the walk ended on a malformed descriptor rather than at the end.
    bool malformed() const { return malformed_; }

private:
    const UCHAR* buffer_;
    size_t length_;
    size_t offset_;
    bool ended_ = false;
    bool malformed_ = false;
};

}  // namespace usb
