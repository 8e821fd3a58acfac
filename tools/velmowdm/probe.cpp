// The probe: a machine on the manual clock, the driver loaded, one simulated
// device plugged in. Filters come from the published device interfaces; the
// ids are read from the device itself with a descriptor request, as any
// component on the bus could.
#include "tools/velmowdm/probe.h"

#include <optional>

#include "device/simulated_device.h"
#include "device/variants.h"
#include "driver/driver_entry.h"
#include "platform/machine/machine.h"
#include "platform/portcls/inspect.h"
#include "platform/registry/default_path.h"
#include "tools/velmowdm/start.h"

namespace velmowdm {

namespace {

std::optional<USB_DEVICE_DESCRIPTOR> readDeviceDescriptor(PDEVICE_OBJECT physicalDevice) {
    USB_DEVICE_DESCRIPTOR descriptor{};
    _URB_CONTROL_DESCRIPTOR_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.TransferBuffer = &descriptor;
    urb.TransferBufferLength = sizeof descriptor;
    urb.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, physicalDevice, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &io);
    if (!irp) return std::nullopt;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    NTSTATUS status = IoCallDriver(physicalDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    if (!NT_SUCCESS(status) || urb.TransferBufferLength != sizeof descriptor) return std::nullopt;
    return descriptor;
}

}  // namespace

int runProbe(const std::string& variant, std::FILE* out, std::FILE* err) {
    const std::optional<device::Config> config = device::variantByName(variant);
    if (!config) {
        std::fprintf(err, "velmowdm: unknown simulated device '%s' (see --help)\n", variant.c_str());
        return 2;
    }

    // The device outlives the machine: the bus lets go of it as the machine goes.
    device::SimulatedDevice device(*config);
    machine::Options options;
    options.registryPath = registry::defaultPath();
    machine::Machine machine(options);
    const std::optional<pnp::DeviceNode> node = startDriverOn(machine, device, err);
    if (!node) return 1;
    PDEVICE_OBJECT physical = node->physicalDevice;

    for (const std::string& name : pc::subdeviceNames(node->functionDevice))
        std::fprintf(out, "filter: %s\n", name.c_str());
    if (const std::optional<USB_DEVICE_DESCRIPTOR> descriptor = readDeviceDescriptor(physical)) {
        std::fprintf(out, "vendor-id: 0x%04x\n", descriptor->idVendor);
        std::fprintf(out, "product-id: 0x%04x\n", descriptor->idProduct);
        std::fprintf(out, "release: 0x%04x\n", descriptor->bcdDevice);
    } else {
        std::fprintf(err, "velmowdm: the device did not return its device descriptor\n");
        return 1;
    }
    return 0;
}

}  // namespace velmowdm
