// Device start: the adapter, its power interface, the three filters and the
// physical connections between them. Each step runs only while the previous
// ones succeeded; every interface obtained is released at the end. Passive level.
#include "driver/adapter/adapter_common.h"
#include "driver/device_extension.h"
#include "driver/driver_entry.h"
#include "driver/midi/miniport_midi.h"
#include "driver/topology/miniport_topology.h"
#include "driver/wave/miniport_wave.h"
#include "platform/com/unknown.h"

namespace velmo {

namespace {

// Pins of the physical connections between the wave and topology filters.
constexpr ULONG kWaveBridgeOut = 1;
// These numbers must match the topology filter's own pin order, where 0 is kPinPlaybackIn and 3 is
// kPinCaptureOut. Nothing ties the two at compile time, so reordering those pins means changing
// these as well.
constexpr ULONG kTopologyRenderIn = 0;
constexpr ULONG kTopologyCaptureOut = 3;
constexpr ULONG kWaveBridgeIn = 3;

}  // namespace

// Creates a port and a miniport, binds them, then registers the port under `name`. The optional
// outputs are filled only after registration has succeeded, each through QueryInterface, so they
// carry references of their own and outlast the releases at the end.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          REFGUID miniportClassId, PFNCREATEINSTANCE miniportCreate, PUNKNOWN unknownAdapter,
                          PRESOURCELIST resourceList, REFGUID, PUNKNOWN* outMiniportUnknown, PUNKNOWN* outPortUnknown) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (!NT_SUCCESS(status)) return status;

    PUNKNOWN miniport = nullptr;
    // Without a create function the system's miniport for the class is used.
    if (miniportCreate)
        status = miniportCreate(&miniport, miniportClassId, nullptr, NonPagedPool);
    else
        status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), miniportClassId);
    // Only the port exists at this point, so it alone is released; the common exit below needs
    // both pointers.
    if (!NT_SUCCESS(status)) {
        port->Release();
        return status;
    }

    // The port must be bound to its miniport before it is registered, because registration makes
    // it reachable by name.
    status = port->Init(deviceObject, irp, miniport, unknownAdapter, resourceList);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);
    if (outPortUnknown && NT_SUCCESS(status))
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPortUnknown));
    if (outMiniportUnknown && NT_SUCCESS(status))
        status = miniport->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID*>(outMiniportUnknown));

    // Drops the local references on success and failure alike. What lives on is held by the port,
    // the registration or the caller's outputs.
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    // Locals are destroyed in reverse order, so the ports' references go before the adapter's.
    com::Ref<IUnknown> adapterUnknown;
    com::Ref<IAdapterCommon> adapter;
    com::Ref<IUnknown> topologyPort;
    com::Ref<IUnknown> wavePort;
    com::Ref<IUnknown> midiPort;

    NTSTATUS status = NewAdapterCommon(adapterUnknown.put(), IID_IAdapterCommon, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) status = adapterUnknown->QueryInterface(IID_IAdapterCommon, adapter.putVoid());
    if (NT_SUCCESS(status)) status = adapter->Init(resourceList, deviceObject);
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(adapter.get(), deviceObject);
        // Stored even when the power registration failed; the reset at the end clears it after
        // this or any later failure.
        extensionOf(deviceObject)->adapter = adapter.get();
    }
    if (NT_SUCCESS(status))
        status = InstallSubdevice(deviceObject, irp, u"Topology", CLSID_PortTopology, CLSID_MiniportTopology,
                                  CreateMiniportTopology, adapter.get(), nullptr, IID_IPortTopology, nullptr,
                                  topologyPort.put());
    if (NT_SUCCESS(status))
        status =
            InstallSubdevice(deviceObject, irp, u"Wave", CLSID_PortWaveCyclic, CLSID_MiniportWave, CreateMiniportWave,
                             adapter.get(), resourceList, IID_IPortWaveCyclic, nullptr, wavePort.put());
    // Both ports must be registered before they can be joined. Playback runs from wave pin 1 to
    // topology pin 0, capture from topology pin 3 to wave pin 3.
    if (NT_SUCCESS(status) && topologyPort && wavePort) {
        status = PcRegisterPhysicalConnection(deviceObject, wavePort.get(), kWaveBridgeOut, topologyPort.get(),
                                              kTopologyRenderIn);
        if (NT_SUCCESS(status))
            status = PcRegisterPhysicalConnection(deviceObject, topologyPort.get(), kTopologyCaptureOut, wavePort.get(),
                                                  kWaveBridgeIn);
    }
    // A device without MIDI still starts successfully, but one that has it fails the whole start
    // if this filter cannot be installed.
    if (NT_SUCCESS(status) && adapter->HasMidi())
        status = InstallSubdevice(deviceObject, irp, u"Midi", CLSID_PortDMus, CLSID_MiniportMidi, CreateMiniportMidi,
                                  adapter.get(), resourceList, IID_IPortDMus, nullptr, midiPort.put());

    // The final releases below may destroy the adapter; the close hook must not reach it then.
    if (!NT_SUCCESS(status)) extensionOf(deviceObject)->adapter = nullptr;
    return status;
}

}  // namespace velmo
