// ConfigurationCopy: the bus's own copy of a device's configuration descriptor
// (index 0), read from the device at enumeration or, if that failed, at the
// first selection. Pipes are built from this copy only: a caller's descriptor
// pointer is trusted for its bConfigurationValue and nothing else.
//
// Passive level (the copy is replaced only while the device's transfer lock is
// held); lookups may run at any level. Every read is bounded by the length the
// device actually returned; a setting whose descriptors are cut short or
// malformed is reported as absent, never read past.
#pragma once

#include "platform/usb/descriptor_walk.h"
#include "platform/usb/pool_array.h"
#include "platform/usb/urb.h"

namespace usb {

inline constexpr ULONG kConfigurationTag = km::tag("UsbC");

// Bytes a pipe moves per (micro)frame. The bus runs at high speed, where an
// isochronous endpoint may carry 1 + bits 11-12 transactions per microframe of
// bits 0-10 bytes each (USB 2.0, 9.6.6).
USHORT maximumPacketSize(const USB_ENDPOINT_DESCRIPTOR& endpoint);

// One alternate setting of an interface as the device describes it: the
// interface descriptor and exactly bNumEndpoints endpoint descriptors, found
// before the next interface descriptor.
class AlternateSetting {
public:
    const USB_INTERFACE_DESCRIPTOR& descriptor() const { return *interface_; }
    ULONG endpointCount() const { return interface_->bNumEndpoints; }

    // Calls visit(const USB_ENDPOINT_DESCRIPTOR&) for each endpoint, in order.
    template <class Visit>
    void forEachEndpoint(Visit&& visit) const {
        DescriptorWalk walk(bytes_, length_, afterInterface_);
        ULONG found = 0;
        while (found < endpointCount()) {
            const USB_COMMON_DESCRIPTOR* d = walk.next();
            if (!d || d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) return;
            if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
            visit(*reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d));
            ++found;
        }
    }

private:
    friend class ConfigurationCopy;
    const UCHAR* bytes_ = nullptr;
    size_t length_ = 0;
    const USB_INTERFACE_DESCRIPTOR* interface_ = nullptr;
    const UCHAR* afterInterface_ = nullptr;
};

class ConfigurationCopy {
public:
    enum class Adopted { Ok, NotAConfiguration };

    // Takes the bytes the device returned for its configuration descriptor.
    // They are kept only if they start with a configuration descriptor whose
    // wTotalLength they hold in full (extra bytes are ignored).
    Adopted adopt(PoolArray<UCHAR>&& bytes);
    void clear() { bytes_.reset(); }

    bool empty() const { return bytes_.empty(); }
    UCHAR configurationValue() const;

    // The alternate setting, if the copy describes it whole and well formed.
    bool find(UCHAR interfaceNumber, UCHAR alternateSetting, AlternateSetting& setting) const;

private:
    size_t length() const;
    PoolArray<UCHAR> bytes_;
};

}  // namespace usb
