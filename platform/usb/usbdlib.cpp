// The USB support library: finding interface and other descriptors in a
// configuration descriptor, and building the select-configuration request.
//
// Any level up to DISPATCH_LEVEL (the request comes from the non-paged pool).
// Everything read here came from the device: every read is bounded by the
// configuration's wTotalLength (the caller's buffer holds that many bytes) and
// a malformed descriptor ends the search rather than being stepped over.
#include "platform/usb/usbdlib.h"

#include <cstdint>

#include "platform/km/rtl.h"
#include "platform/usb/descriptor_walk.h"

namespace {

constexpr LONG kAny = -1;

bool matches(LONG wanted, UCHAR value) { return wanted == kAny || wanted == LONG(value); }

// Whether `interface` is a whole interface descriptor inside the configuration;
// the request is sized from its bNumEndpoints, so it must be there to read.
bool isInterfaceInside(const USB_CONFIGURATION_DESCRIPTOR* configuration, const USB_INTERFACE_DESCRIPTOR* interface) {
    const auto base = reinterpret_cast<uintptr_t>(configuration);
    const auto at = reinterpret_cast<uintptr_t>(interface);
    const size_t total = configuration->wTotalLength;
    if (at < base || at - base > total || total - (at - base) < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
    return interface->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
           interface->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && interface->bLength <= total - (at - base);
}

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol) {
    if (!configuration) return nullptr;
    usb::DescriptorWalk walk(configuration, configuration->wTotalLength, start);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.next()) {
        // A shorter "interface descriptor" lacks the fields being matched.
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<USB_COMMON_DESCRIPTOR*>(descriptor));
        if (matches(interfaceNumber, interface->bInterfaceNumber) &&
            matches(alternateSetting, interface->bAlternateSetting) &&
            matches(interfaceClass, interface->bInterfaceClass) &&
            matches(interfaceSubClass, interface->bInterfaceSubClass) &&
            matches(interfaceProtocol, interface->bInterfaceProtocol))
            return interface;
    }
    return nullptr;
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID start, LONG type) {
    usb::DescriptorWalk walk(descriptorBuffer, totalLength, start);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.next()) {
        if (LONG(descriptor->bDescriptorType) == type) return const_cast<PUSB_COMMON_DESCRIPTOR>(descriptor);
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (!configuration || !interfaceList || !interfaceList[0].InterfaceDescriptor) return nullptr;

    // Size first, checking every entry, so a bad list allocates nothing.
    constexpr size_t kFirstRecord = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    constexpr size_t kMaximumUrb = 0xFFFF;  // Hdr.Length is 16 bits
    size_t total = kFirstRecord;
    size_t entries = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor; ++entry, ++entries) {
        if (!isInterfaceInside(configuration, entry->InterfaceDescriptor)) return nullptr;
        total += interfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
        if (total > kMaximumUrb) return nullptr;
    }

    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, total, USBD_REQUEST_POOL_TAG));
    if (!block) return nullptr;
    RtlZeroMemory(block, total);
    auto* urb = reinterpret_cast<PURB>(block);
    urb->UrbSelectConfiguration.Hdr.Length = USHORT(total);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;

    size_t offset = kFirstRecord;
    for (size_t i = 0; i < entries; ++i) {
        const USB_INTERFACE_DESCRIPTOR& descriptor = *interfaceList[i].InterfaceDescriptor;
        auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block + offset);
        const ULONG size = interfaceInformationSize(descriptor.bNumEndpoints);
        record->Length = USHORT(size);
        record->InterfaceNumber = descriptor.bInterfaceNumber;
        record->AlternateSetting = descriptor.bAlternateSetting;
        record->NumberOfPipes = descriptor.bNumEndpoints;
        USBD_PIPE_INFORMATION* pipes = record->Pipes;  // the records run on past the declared one
        for (ULONG pipe = 0; pipe < descriptor.bNumEndpoints; ++pipe)
            pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        interfaceList[i].Interface = record;
        offset += size;
    }
    return urb;
}
