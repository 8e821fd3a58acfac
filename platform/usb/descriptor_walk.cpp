// The bounded descriptor walk; see descriptor_walk.h.
#include "platform/usb/descriptor_walk.h"

#include <cstdint>

namespace usb {

DescriptorWalk::DescriptorWalk(const void* buffer, size_t length, const void* start)
    : buffer_(static_cast<const UCHAR*>(buffer)), length_(length), offset_(0) {
    // Compared as integers: the start may be any pointer the caller holds.
    const auto base = reinterpret_cast<uintptr_t>(buffer);
    const auto at = reinterpret_cast<uintptr_t>(start);
    if (!buffer || !start || at < base || at - base > length) {
        ended_ = true;
        malformed_ = true;
        return;
    }
    offset_ = size_t(at - base);
}

const USB_COMMON_DESCRIPTOR* DescriptorWalk::next() {
    if (ended_) return nullptr;
    const size_t remaining = length_ - offset_;
    if (remaining == 0) {
        ended_ = true;
        return nullptr;
    }
    // A lone trailing byte cannot be a descriptor: the data is cut or padded.
    if (remaining < sizeof(USB_COMMON_DESCRIPTOR)) {
        ended_ = true;
        malformed_ = true;
        return nullptr;
    }
    const auto* descriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(buffer_ + offset_);
    if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptor->bLength > remaining) {
        ended_ = true;
        malformed_ = true;
        return nullptr;
    }
    offset_ += descriptor->bLength;
    return descriptor;
}

}  // namespace usb
