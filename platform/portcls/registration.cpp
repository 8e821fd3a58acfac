// Subdevice, physical-connection and power-management registration, and their
// release when the device goes. Registrations hold references (ports, power
// interface), so whatever a registration points at lives until removal.
// Passive level.
#include <cstring>
#include <string>

#include "platform/pnp/manager.h"
#include "platform/portcls/device_context.h"
#include "platform/portcls/inspect.h"

namespace pc {

namespace {

// Interface categories of a filter, by its port class.
struct Categories {
    // Entries from `count` on are null, as the third is for two of the three outcomes below, so a
    // reader has to stop at `count` and not at the array's end.
    const GUID* list[3];
    int count;
};

// The port's class is found by asking which interface it answers, and the first match decides:
// topology before DMus, and a port that answers neither counts as one that both renders and
// captures. A successful query adds a reference that is dropped at once, because only the yes or
// no matters; the caller's own reference keeps the port alive.
Categories categoriesOf(PPORT port) {
    PVOID probe = nullptr;
    if (NT_SUCCESS(port->QueryInterface(IID_IPortTopology, &probe))) {
        port->Release();
        return {{&KSCATEGORY_AUDIO, &KSCATEGORY_TOPOLOGY, nullptr}, 2};
    }
    if (NT_SUCCESS(port->QueryInterface(IID_IPortDMus, &probe))) {
        port->Release();
        return {{&KSCATEGORY_AUDIO, &KSCATEGORY_MIDI, nullptr}, 2};
    }
    return {{&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}, 3};
}

// The registered subdevice whose port is behind `unknown`, or null.
Subdevice* findSubdevice(DeviceContext& context, PUNKNOWN unknown) {
    if (!unknown) return nullptr;
    PPORT port = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port)))) return nullptr;
    // From here the pointer is only compared as an address. A match is kept alive by the reference
    // its table entry holds, so the caller gets an entry and owes no Release.
    port->Release();
    for (ULONG i = 0; i < context.subdeviceCount; ++i)
        if (context.subdevices[i].port == port) return &context.subdevices[i];
    return nullptr;
}

}  // namespace

// Connections go first because they hold bare port pointers that are valid only while the
// subdevice entries keep their references. Ports follow, last registered first, and the power
// interface goes last. Counts end at zero and `power` at null, so a second call finds nothing to
// release.
void releaseRegistrations(DeviceContext& context) {
    context.connectionCount = 0;
    // The test reads `i` before lowering it, which suits an unsigned counter: with two entries the
    // body sees 1, then 0, and with none it never runs.
    for (ULONG i = context.subdeviceCount; i-- > 0;) {
        context.subdevices[i].port->Release();
        context.subdevices[i] = {};
    }
    context.subdeviceCount = 0;
    if (context.power) {
        context.power->Release();
        context.power = nullptr;
    }
}

std::vector<std::string> subdeviceNames(PDEVICE_OBJECT functionDevice) {
    std::vector<std::string> names;
    if (DeviceContext* context = contextOf(functionDevice))
        for (ULONG i = 0; i < context->subdeviceCount; ++i) names.emplace_back(context->subdevices[i].name);
    return names;
}

std::vector<ConnectionView> physicalConnections(PDEVICE_OBJECT functionDevice) {
    std::vector<ConnectionView> views;
    DeviceContext* context = contextOf(functionDevice);
    if (!context) return views;
    // A connection records ports, not names, so each end is looked up in the subdevice table at
    // the time of the call; a port with no entry there shows as "?".
    auto nameOf = [&](PPORT port) {
        for (ULONG i = 0; i < context->subdeviceCount; ++i)
            if (context->subdevices[i].port == port) return std::string(context->subdevices[i].name);
        return std::string("?");
    };
    for (ULONG i = 0; i < context->connectionCount; ++i) {
        const PhysicalConnection& c = context->connections[i];
        views.push_back({nameOf(c.from), c.fromPin, nameOf(c.to), c.toPin});
    }
    return views;
}

bool hasPowerManagement(PDEVICE_OBJECT functionDevice) {
    DeviceContext* context = contextOf(functionDevice);
    return context && context->power;
}

LONG devicePowerState(PDEVICE_OBJECT functionDevice) {
    DeviceContext* context = contextOf(functionDevice);
    return context ? context->devicePowerState : 0;
}

// The port comes back with a reference added for the caller, who must release it. The name has to
// match exactly, case included, and the earliest registration wins.
PPORT subdevicePort(PDEVICE_OBJECT functionDevice, const char* name) {
    DeviceContext* context = contextOf(functionDevice);
    if (!context || !name) return nullptr;
    for (ULONG i = 0; i < context->subdeviceCount; ++i) {
        if (std::strcmp(context->subdevices[i].name, name) != 0) continue;
        context->subdevices[i].port->AddRef();
        return context->subdevices[i].port;
    }
    return nullptr;
}

PMINIPORT subdeviceMiniport(PDEVICE_OBJECT functionDevice, const char* name) {
    PPORT port = subdevicePort(functionDevice, name);
    if (!port) return nullptr;
    IPortInternal* internal = nullptr;
    PMINIPORT miniport = nullptr;
    if (NT_SUCCESS(port->QueryInterface(IID_IPortInternal, reinterpret_cast<PVOID*>(&internal)))) {
        miniport = internal->Miniport();
        // The miniport needs its own reference before the internal face and the port are let go,
        // since after those releases nothing here would keep it alive. The caller releases it.
        if (miniport) miniport->AddRef();
        internal->Release();
    }
    port->Release();
    return miniport;
}

}  // namespace pc

// The new entry is filled in the slot just past the counted ones and counted only as the last
// step, so code that loops up to `subdeviceCount` doesn't reach a half-filled entry. Argument and
// capacity checks come before the query, so their early returns have no reference to give back.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
    pc::DeviceContext* context = pc::contextOf(deviceObject);
    if (!context || !name || !unknown) return STATUS_INVALID_PARAMETER;
    size_t length = 0;
    while (name[length]) {
        // Printable ASCII only, 0x20 to 0x7E, so narrowing each character to `char` further down
        // loses nothing.
        if (name[length] > 0x7E || name[length] < 0x20) return STATUS_INVALID_PARAMETER;
        ++length;
    }
    // The longest name accepted has kMaxSubdeviceName - 1 characters, which leaves one place for
    // the terminator.
    if (length == 0 || length >= pc::kMaxSubdeviceName) return STATUS_INVALID_PARAMETER;
    if (context->subdeviceCount >= context->maxSubdevices) return STATUS_INSUFFICIENT_RESOURCES;

    PPORT port = nullptr;
    NTSTATUS status = unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port));
    if (!NT_SUCCESS(status)) return status;
    pc::Subdevice& entry = context->subdevices[context->subdeviceCount];
    // Runs to `length` inclusive so that the terminating zero is copied as well.
    for (size_t i = 0; i <= length; ++i) entry.name[i] = char(name[i]);

    // Publish the filter's interfaces; the device node knows its driver's service.
    if (pnp::Manager* manager = pnp::current()) {
        const pc::Categories categories = pc::categoriesOf(port);
        for (int i = 0; i < categories.count; ++i) {
            status = manager->registerInterface(deviceObject, *categories.list[i], entry.name);
            if (!NT_SUCCESS(status)) {
                port->Release();
                // The count was not raised yet, so clearing the slot is enough for the next
                // registration to use it again.
                entry = {};
                return status;
            }
        }
    }
    entry.port = port;  // keeps the reference the query added
    ++context->subdeviceCount;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
    pc::DeviceContext* context = pc::contextOf(deviceObject);
    if (!context) return STATUS_INVALID_PARAMETER;
    // Both ends must already be in the table, so PcRegisterSubdevice has to succeed for each of
    // them before they can be connected.
    pc::Subdevice* from = pc::findSubdevice(*context, fromUnknown);
    pc::Subdevice* to = pc::findSubdevice(*context, toUnknown);
    if (!from || !to) return STATUS_INVALID_PARAMETER;
    if (context->connectionCount >= pc::kMaxConnections) return STATUS_INSUFFICIENT_RESOURCES;
    // No reference is added for either port: the subdevice entries hold them, and
    // releaseRegistrations drops the connections before those entries.
    context->connections[context->connectionCount++] = {from->port, fromPin, to->port, toPin};
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
    pc::DeviceContext* context = pc::contextOf(static_cast<PDEVICE_OBJECT>(deviceObject));
    if (!context || !unknown) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    const NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) return status;
    // The new interface is already referenced when the old one is released. If the same object
    // registers twice, its count goes up before it goes down and can't reach zero in between.
    if (context->power) context->power->Release();
    context->power = power;
    return STATUS_SUCCESS;
}
