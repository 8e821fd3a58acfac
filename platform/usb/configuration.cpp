// The bus's configuration copy and its lookups; see configuration.h.
#include "platform/usb/configuration.h"

namespace usb {

namespace {

// Device bytes enter through adopt(), which checks the header and keeps them only if the stated
// total length is really there. find() then walks that copy for one interface and alternate
// setting, checks its endpoints, and hands back pointers into the copy rather than duplicates.
// maximumPacketSize() decodes the packet size field that isUsableEndpoint() has screened for the
// reserved value.
constexpr USHORT kPacketSizeMask = 0x07FF;
constexpr int kTransactionsShift = 11;
constexpr USHORT kTransactionsMask = 0x3;
constexpr USHORT kReservedTransactions = 0x3;  // USB 2.0: "11 = reserved"

UCHAR endpointType(const USB_ENDPOINT_DESCRIPTOR& endpoint) { return endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK; }

// An endpoint descriptor the bus can build a pipe from.
bool isUsableEndpoint(const USB_COMMON_DESCRIPTOR& descriptor) {
    // A shorter descriptor would let the cast below read fields that belong to whatever follows
    // it.
    if (descriptor.bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
    const auto& endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR&>(descriptor);
    // Endpoint 0 is the default control pipe; no interface may claim it.
    if ((endpoint.bEndpointAddress & 0x0F) == 0) return false;
    if (endpointType(endpoint) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
        ((endpoint.wMaxPacketSize >> kTransactionsShift) & kTransactionsMask) == kReservedTransactions)
        return false;
    return true;
}

}  // namespace

// An isochronous wMaxPacketSize of 0x1400 has 1024 in bits 0-10 and 2 in bits 11-12, giving 3
// transactions and 3072 bytes; a bulk endpoint would give 1024.
USHORT maximumPacketSize(const USB_ENDPOINT_DESCRIPTOR& endpoint) {
    const USHORT bytes = endpoint.wMaxPacketSize & kPacketSizeMask;
    if (endpointType(endpoint) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return bytes;
    const USHORT transactions = USHORT(1 + ((endpoint.wMaxPacketSize >> kTransactionsShift) & kTransactionsMask));
    return USHORT(bytes * transactions);
}

ConfigurationCopy::Adopted ConfigurationCopy::adopt(PoolArray<UCHAR>&& bytes) {
    // Dropped first, so rejected bytes leave the copy empty instead of keeping the old
    // configuration.
    bytes_.reset();
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return Adopted::NotAConfiguration;
    const auto& header = *reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
    // length() later bounds each walk by wTotalLength, so it must not exceed the bytes held.
    if (header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || header.wTotalLength < header.bLength ||
        header.wTotalLength > bytes.size())
        return Adopted::NotAConfiguration;
    bytes_ = std::move(bytes);
    return Adopted::Ok;
}

// Needs a non-empty copy; find() checks that first.
size_t ConfigurationCopy::length() const {
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes_.data())->wTotalLength;
}

UCHAR ConfigurationCopy::configurationValue() const {
    return empty() ? 0 : reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes_.data())->bConfigurationValue;
}

bool ConfigurationCopy::find(UCHAR interfaceNumber, UCHAR alternateSetting, AlternateSetting& setting) const {
    if (empty()) return false;
    DescriptorWalk walk(bytes_.data(), length());
    const USB_INTERFACE_DESCRIPTOR* interface = nullptr;
    while (const USB_COMMON_DESCRIPTOR* d = walk.next()) {
        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE || d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        const auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        // With duplicate settings the first one wins.
        if (candidate->bInterfaceNumber == interfaceNumber && candidate->bAlternateSetting == alternateSetting) {
            interface = candidate;
            break;
        }
    }
    if (!interface) return false;

    // The setting is whole only if all its endpoints follow before the next
    // interface; a pipe cannot be built from a missing or bad endpoint.
    ULONG endpoints = 0;
    while (endpoints < interface->bNumEndpoints) {
        const USB_COMMON_DESCRIPTOR* d = walk.next();
        if (!d || d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) return false;
        // Other descriptors between endpoints, such as class-specific ones, are passed over
        // without being counted.
        if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        if (!isUsableEndpoint(*d)) return false;
        ++endpoints;
    }
    // The setting borrows this copy's bytes, so it must not be used after adopt() or clear().
    setting.bytes_ = bytes_.data();
    setting.length_ = length();
    setting.interface_ = interface;
    setting.afterInterface_ = reinterpret_cast<const UCHAR*>(interface) + interface->bLength;
    return true;
}

}  // namespace usb
