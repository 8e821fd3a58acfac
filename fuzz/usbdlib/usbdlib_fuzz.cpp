// Fuzzes the parsers of configuration descriptors as a device may send them:
// the USB support library (every interface it finds, every descriptor type,
// the select-configuration request built from what was found) and the bus,
// which serves the same bytes as a device's configuration and selects the
// configuration and every alternate setting found. The caller's copy lies in a
// block of exactly its size (wTotalLength clamped to it, as a caller that read
// the whole configuration holds no more), so any read past it is caught; the
// device may claim any wTotalLength it likes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/km/pool.h"
#include "platform/usb/bus.h"
#include "platform/usb/usbdlib.h"

namespace {

// A device whose configuration descriptor is the input, as it came.
class BytesDevice final : public usb::DeviceBackend {
public:
    BytesDevice(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> out) override {
        static const uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
        if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06) {
            const uint8_t* reply = (setup.wValue >> 8) == 1 ? device : data_;
            const size_t n = std::min(out.size(), (setup.wValue >> 8) == 1 ? sizeof device : size_);
            std::memcpy(out.data(), reply, n);
            return {usb::TransferResult::Ok, uint32_t(n)};
        }
        return {usb::TransferResult::Ok, 0};
    }
    void attach(usb::BusPort*) override {}

private:
    const uint8_t* data_;
    size_t size_;
};

void submit(PDEVICE_OBJECT target, void* urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0, nullptr, 0, TRUE, &done,
                                             &status);
    if (!irp) return;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IoCallDriver(target, irp);
}

// The bus on the same bytes: select what the caller found, then each setting.
void selectOnTheBus(const uint8_t* data, size_t size, PUSB_CONFIGURATION_DESCRIPTOR callerCopy,
                    const std::vector<USBD_INTERFACE_LIST_ENTRY>& found) {
    const km::pool::Books before = km::pool::books();
    {
        BytesDevice device(data, size);  // outlives the bus, which unplugs it last
        usb::Bus bus;
        PDEVICE_OBJECT pdo = bus.plug(device);
        if (!pdo) __builtin_trap();

        // One entry per interface number, its first setting, as the driver lists them.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (const USBD_INTERFACE_LIST_ENTRY& entry : found) {
            bool seen = false;
            for (const USBD_INTERFACE_LIST_ENTRY& taken : list)
                seen |= taken.InterfaceDescriptor->bInterfaceNumber == entry.InterfaceDescriptor->bInterfaceNumber;
            if (!seen) list.push_back({entry.InterfaceDescriptor, nullptr});
        }
        list.push_back({nullptr, nullptr});
        PURB configure = USBD_CreateConfigurationRequestEx(callerCopy, list.data());
        if (!configure) return;
        submit(pdo, configure);
        USBD_CONFIGURATION_HANDLE handle = configure->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(configure);

        for (const USBD_INTERFACE_LIST_ENTRY& entry : found) {
            const ULONG pipes = entry.InterfaceDescriptor->bNumEndpoints;
            std::vector<uint64_t> storage((selectInterfaceUrbSize(pipes) + 7) / 8, 0);
            auto& select = reinterpret_cast<URB*>(storage.data())->UrbSelectInterface;
            select.Hdr.Length = USHORT(selectInterfaceUrbSize(pipes));
            select.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
            select.ConfigurationHandle = handle;
            select.Interface.Length = USHORT(interfaceInformationSize(pipes));
            select.Interface.InterfaceNumber = entry.InterfaceDescriptor->bInterfaceNumber;
            select.Interface.AlternateSetting = entry.InterfaceDescriptor->bAlternateSetting;
            submit(pdo, storage.data());
            if (USBD_SUCCESS(select.Hdr.Status) && select.Interface.NumberOfPipes > pipes) __builtin_trap();
        }
    }
    const km::pool::Books after = km::pool::books();
    if (after.liveAllocations != before.liveAllocations || km::liveIrps() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) return 0;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memcpy(bytes.get(), data, size);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.get());
    if (configuration->wTotalLength > size) configuration->wTotalLength = USHORT(size);

    // Every interface, walking on from each match as a driver does.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    uint8_t* start = bytes.get();
    while (PUSB_INTERFACE_DESCRIPTOR found =
               USBD_ParseConfigurationDescriptorEx(configuration, start, -1, -1, -1, -1, -1)) {
        if (list.size() < 64) list.push_back({found, nullptr});
        start = reinterpret_cast<uint8_t*>(found) + found->bLength;
    }
    // Filtered searches by the first byte's values.
    USBD_ParseConfigurationDescriptorEx(configuration, configuration, data[0] & 0x0F, data[0] >> 4, -1, -1, -1);

    for (LONG type : {USB_INTERFACE_DESCRIPTOR_TYPE, USB_ENDPOINT_DESCRIPTOR_TYPE, USB_CS_INTERFACE_DESCRIPTOR_TYPE}) {
        uint8_t* at = bytes.get();
        while (PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(bytes.get(), configuration->wTotalLength, at, type))
            at = reinterpret_cast<uint8_t*>(found) + found->bLength;
    }

    list.push_back({nullptr, nullptr});
    if (PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data())) {
        // The records must fill the request exactly, each where its entry says.
        size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
        for (size_t i = 0; list[i].InterfaceDescriptor; ++i) {
            if (reinterpret_cast<uint8_t*>(list[i].Interface) != reinterpret_cast<uint8_t*>(urb) + offset)
                __builtin_trap();
            offset += list[i].Interface->Length;
        }
        if (offset != urb->UrbHeader.Length) __builtin_trap();
        ExFreePool(urb);
    }

    list.pop_back();
    selectOnTheBus(data, size, configuration, list);
    return 0;
}
