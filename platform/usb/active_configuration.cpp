// Handles and the selected configuration's tables; see active_configuration.h.
#include "platform/usb/active_configuration.h"

#include <utility>

#include "platform/usb/usbdlib.h"

namespace usb {

// fetch_add returns the count before the increment, so the first handle is 0xB5B5000000000001. The
// atomic step keeps handles distinct between threads, and the base bits mean none is ever null.
PVOID HandleSource::issue() {
    // Non-canonical addresses on a 64-bit processor: a driver that dereferences
    // a handle faults at once instead of reading bus memory.
    constexpr uintptr_t kHandleBase = uintptr_t(0xB5B5) << 48;
    return reinterpret_cast<PVOID>(kHandleBase | uintptr_t(issued_.fetch_add(1) + 1));
}

bool InterfaceSetting::build(const AlternateSetting& setting, USBD_INTERFACE_HANDLE interfaceHandle,
                             HandleSource& handles) {
    // The table is filled in a local first, so a failed allocation returns with the old number,
    // handle and pipes intact.
    PoolArray<Pipe> fresh;
    if (!fresh.allocate(setting.endpointCount(), kPipeTableTag)) return false;
    size_t index = 0;
    // Pipes are stored in the order the endpoints are visited; describe() relies on that order to
    // pair them up again.
    setting.forEachEndpoint([&](const USB_ENDPOINT_DESCRIPTOR& endpoint) {
        fresh[index].handle = handles.issue();
        fresh[index].endpointAddress = endpoint.bEndpointAddress;
        // The mask drops the synchronisation and usage bits that isochronous endpoints keep in the
        // same byte: 0x05 becomes type 1.
        fresh[index].type = USBD_PIPE_TYPE(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        fresh[index].maximumPacketSize = maximumPacketSize(endpoint);
        ++index;
    });
    number = setting.descriptor().bInterfaceNumber;
    alternate = setting.descriptor().bAlternateSetting;
    handle = interfaceHandle;
    // Pointers to the earlier Pipe entries, such as those from findPipe(), must not be used after
    // this.
    pipes = std::move(fresh);
    return true;
}

// The setting must be the one last given to build(): descriptor fields come from it, while handles
// come from this object's pipes by index.
void InterfaceSetting::describe(const AlternateSetting& setting, USBD_INTERFACE_INFORMATION& record) const {
    const USB_INTERFACE_DESCRIPTOR& interface = setting.descriptor();
    record.InterfaceNumber = interface.bInterfaceNumber;
    record.AlternateSetting = interface.bAlternateSetting;
    record.Class = interface.bInterfaceClass;
    record.SubClass = interface.bInterfaceSubClass;
    record.Protocol = interface.bInterfaceProtocol;
    record.InterfaceHandle = handle;
    record.NumberOfPipes = ULONG(pipes.size());
    USBD_PIPE_INFORMATION* out = record.Pipes;  // the records run on past the declared one
    size_t index = 0;
    setting.forEachEndpoint([&](const USB_ENDPOINT_DESCRIPTOR& endpoint) {
        USBD_PIPE_INFORMATION& pipe = out[index];
        pipe.MaximumPacketSize = maximumPacketSize(endpoint);
        pipe.EndpointAddress = endpoint.bEndpointAddress;
        pipe.Interval = endpoint.bInterval;
        pipe.PipeType = USBD_PIPE_TYPE(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe.PipeHandle = pipes[index].handle;
        // A caller's own size stands; a zeroed record gets the default.
        if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        ++index;
    });
}

// The result points into the table and lasts only as long as it does. A slot prepared but not yet
// built still has number 0, so it would match a lookup for interface 0.
InterfaceSetting* ActiveConfiguration::find(UCHAR interfaceNumber) {
    for (InterfaceSetting& setting : interfaces_)
        if (setting.number == interfaceNumber) return &setting;
    return nullptr;
}

const Pipe* ActiveConfiguration::findPipe(USBD_PIPE_HANDLE handle) const {
    // Null is the handle of a Pipe that has not been filled in, so it must never count as a match.
    if (!handle) return nullptr;
    for (const InterfaceSetting& setting : interfaces_)
        for (const Pipe& pipe : setting.pipes)
            if (pipe.handle == handle) return &pipe;
    return nullptr;
}

// Dropping the tables along with the handle makes every earlier pipe handle unknown to findPipe().
void ActiveConfiguration::clear() {
    handle_ = nullptr;
    interfaces_.reset();
}

// Handle and tables change places together, so neither object ends up with one configuration's
// handle and the other's pipes.
void ActiveConfiguration::swap(ActiveConfiguration& other) noexcept {
    std::swap(handle_, other.handle_);
    interfaces_.swap(other.interfaces_);
}

}  // namespace usb
