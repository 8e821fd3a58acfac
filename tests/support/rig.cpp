/*
 * Loads the driver into a machine, plugs a simulated device into it and lets tests reach the
 * device objects, adapter and registry values that result. Device objects are looked up through
 * the machine on each call rather than cached, so callers must expect null when there is no node.
 * plugged_ is set as soon as the plug succeeds, before the start status is read, so a device whose
 * driver failed to start is still unplugged. sendCreate and sendClose build their requests by hand
 * and block until these complete.
 */
#include "tests/support/rig.h"

#include "driver/device_extension.h"
#include "driver/driver_entry.h"

namespace velmo::testing {

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, which leaves the IRP to
// sendFileRequest to read and free.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS sendFileRequest(PDEVICE_OBJECT device, FILE_OBJECT& file, UCHAR major) {
    // The extra stack location is the sender's own; IoSetNextIrpStackLocation makes it current,
    // and the next one is filled in for the top driver.
    PIRP irp = IoAllocateIrp(CCHAR(device->StackSize + 1), FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file;
    IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    // The wait is needed whatever IoCallDriver returned: done lives on this stack, and the final
    // status is in the IRP once signalDone has run.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

}  // namespace

Rig::Rig(device::Config config, const machine::Options& options)
    : machine_(options), device_(std::make_unique<device::SimulatedDevice>(std::move(config), [] {
          return uint64_t(km::clock().now() / 1000);
      })) {
    machine_.loadDriver(DriverEntry, kServiceName);
}

// device_ is declared after machine_ and so destroyed first; unplugging here takes it out of the
// machine before that.
Rig::~Rig() { unplug(); }

NTSTATUS Rig::start() {
    if (!machine_.plug(*device_)) return STATUS_INSUFFICIENT_RESOURCES;
    plugged_ = true;
    const std::optional<pnp::DeviceNode> node = machine_.nodeOf(*device_);
    return node ? node->startStatus : STATUS_NO_SUCH_DEVICE;
}

void Rig::unplug() {
    if (!plugged_) return;
    machine_.unplug(*device_);
    plugged_ = false;
}

PDEVICE_OBJECT Rig::functionDevice() {
    const std::optional<pnp::DeviceNode> node = machine_.nodeOf(*device_);
    return node ? node->functionDevice : nullptr;
}

PDEVICE_OBJECT Rig::physicalDevice() { return machine_.bus().physicalDeviceOf(*device_); }

IAdapterCommon* Rig::adapter() {
    PDEVICE_OBJECT device = functionDevice();
    return device ? extensionOf(device)->adapter : nullptr;
}

NTSTATUS Rig::setPower(LONG deviceState) {
    PDEVICE_OBJECT physical = physicalDevice();
    return physical ? machine_.pnp().setDevicePower(physical, deviceState) : STATUS_NO_SUCH_DEVICE;
}

std::string Rig::driverKey() { return std::string(pnp::Manager::kClassKey) + "\\0000"; }

void Rig::storeMixer0(std::span<const uint8_t> bytes) {
    const std::string key = driverKey() + "\\Settings";
    (void)registry().createKey(key);
    (void)registry().setValue(key, "Mixer0", registry::Value::binary({bytes.begin(), bytes.end()}));
}

std::optional<std::vector<uint8_t>> Rig::storedMixer0() {
    registry::Value value;
    // A failed query gives nullopt, which keeps a missing value distinct from one stored empty.
    if (registry().queryValue(driverKey() + "\\Settings", "Mixer0", value) != registry::Status::Ok) return std::nullopt;
    return value.data;
}

NTSTATUS sendCreate(PDEVICE_OBJECT device, FILE_OBJECT& file, const char16_t* fileName) {
    // RtlInitUnicodeString copies no characters, so fileName must outlive each use of
    // file.FileName.
    RtlInitUnicodeString(&file.FileName, fileName);
    file.DeviceObject = device;
    return sendFileRequest(device, file, IRP_MJ_CREATE);
}

NTSTATUS sendClose(PDEVICE_OBJECT device, FILE_OBJECT& file) { return sendFileRequest(device, file, IRP_MJ_CLOSE); }

}  // namespace velmo::testing
