// The library's property dispatch: a device-control request on a filter's file
// object becomes one call of the property handler that the filter's miniport
// names in its description. File object -> subdevice -> port -> miniport ->
// description -> automation table (the filter's, or a node's for a node
// request) -> item -> handler.
//
// Statuses the library gives itself, without any handler running:
//   STATUS_INVALID_DEVICE_REQUEST  not IOCTL_KS_PROPERTY; a file object that is
//                                  not an open filter of this device; a verb
//                                  other than exactly one of get, set, basic
//                                  support; a node id beyond the filter's
//                                  nodes; a set and id no table lists; a verb
//                                  the item does not declare.
//   STATUS_INVALID_PARAMETER       no header, or input shorter than it.
//   STATUS_DEVICE_NOT_CONNECTED    the device is no longer started.
// The first is deliberately not a handler's usual refusal, so a requester can
// tell "nobody serves this" from "the handler said no".
//
// Passive level, in the requester's thread, concurrently with other requests.
// The buffers are the requester's memory: every length is checked before a
// byte is read, the header is copied out, and the library never writes the
// value buffer itself. Takes no lock; holds a port reference for the call.
#include <cstddef>
#include <cstring>

#include "platform/portcls/device_context.h"

namespace pc {

namespace {

// The open filter behind a file object: create stored its subdevice there.
Subdevice* subdeviceOf(DeviceContext& context, PFILE_OBJECT file) {
    if (!file || !file->FsContext) return nullptr;
    for (ULONG i = 0; i < context.subdeviceCount; ++i)
        if (file->FsContext == &context.subdevices[i]) return &context.subdevices[i];
    return nullptr;
}

const PCPROPERTY_ITEM* findItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (!table || !table->Properties) return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        if (item.Set && *item.Set == set && item.Id == id) return &item;
    }
    return nullptr;
}

bool isSingleVerb(ULONG verb) {
    return verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET || verb == KSPROPERTY_TYPE_BASICSUPPORT;
}

// Holds the port's internal face for the length of one request.
class PortView {
public:
    explicit PortView(PPORT port) {
        if (port) (void)port->QueryInterface(IID_IPortInternal, reinterpret_cast<PVOID*>(&internal_));
    }
    ~PortView() {
        if (internal_) internal_->Release();
    }
    PortView(const PortView&) = delete;
    PortView& operator=(const PortView&) = delete;

    PMINIPORT miniport() const { return internal_ ? internal_->Miniport() : nullptr; }

private:
    IPortInternal* internal_ = nullptr;
};

}  // namespace

NTSTATUS dispatchProperty(DeviceContext& context, PIRP irp, ULONG_PTR& information) {
    information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY) return STATUS_INVALID_DEVICE_REQUEST;
    Subdevice* subdevice = subdeviceOf(context, stack->FileObject);
    if (!subdevice) return STATUS_INVALID_DEVICE_REQUEST;
    if (!context.started) return STATUS_DEVICE_NOT_CONNECTED;

    const auto* input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    if (!input || inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_PARAMETER;
    KSPROPERTY header;
    std::memcpy(&header, input, sizeof header);

    const bool nodeRequest = (header.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    const ULONG verb = header.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    if (!isSingleVerb(verb)) return STATUS_INVALID_DEVICE_REQUEST;

    PortView port(subdevice->port);
    PMINIPORT miniport = port.miniport();
    if (!miniport) return STATUS_INVALID_DEVICE_REQUEST;
    PPCFILTER_DESCRIPTOR description = nullptr;
    if (!NT_SUCCESS(miniport->GetDescription(&description)) || !description) return STATUS_INVALID_DEVICE_REQUEST;

    ULONG node = PCFILTER_NODE;
    ULONG headerSize = sizeof(KSPROPERTY);
    const PCAUTOMATION_TABLE* table = description->AutomationTable;
    if (nodeRequest) {
        if (inputLength < sizeof(KSNODEPROPERTY)) return STATUS_INVALID_PARAMETER;
        std::memcpy(&node, input + offsetof(KSNODEPROPERTY, NodeId), sizeof node);
        if (node >= description->NodeCount || !description->Nodes) return STATUS_INVALID_DEVICE_REQUEST;
        table = description->Nodes[node].AutomationTable;
        headerSize = sizeof(KSNODEPROPERTY);
    }

    const PCPROPERTY_ITEM* item = findItem(table, header.Set, header.Id);
    if (!item || !item->Handler || (item->Flags & verb) == 0) return STATUS_INVALID_DEVICE_REQUEST;

    // An empty buffer is passed as none, so handlers have one case to check.
    const ULONG valueLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID value = valueLength > 0 ? irp->UserBuffer : nullptr;
    const ULONG instanceSize = inputLength - headerSize;

    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport;
    request.MinorTarget = nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = instanceSize;
    request.Instance = instanceSize > 0 ? const_cast<UCHAR*>(input + headerSize) : nullptr;
    request.ValueSize = value ? valueLength : 0;
    request.Value = value;
    request.Irp = irp;

    const ULONG given = request.ValueSize;
    const NTSTATUS status = item->Handler(&request);
    // A handler may only lower the count: never report more than the caller
    // gave, so whoever copies the value back cannot read past it.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        information = request.ValueSize < given ? request.ValueSize : given;
    return status;
}

}  // namespace pc
