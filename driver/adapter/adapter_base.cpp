// AdapterCommon: identity and reference counting, the base initialisation
// (the object's place in the device stack), the power interface's base
// behaviour and the fixed tables of buffer sinks and client events.
//
// Passive level, except CallBufferSink (dispatch level under the buffer lock)
// and the reference counting (any level). Nothing here allocates or waits.
#include "driver/adapter/adapter_base.h"

#include "driver/adapter/saved_pdo.h"
#include "platform/km/rtl.h"

AdapterCommon::AdapterCommon(PUNKNOWN outerUnknown) : inner_(*this), outer_(outerUnknown ? outerUnknown : &inner_) {}

AdapterCommon::~AdapterCommon() = default;

// Identity ---------------------------------------------------------------------

LONG AdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IAdapterCommon) {
        *object = static_cast<IAdapterCommon*>(this);
    } else if (iid == IID_IAdapterPowerManagement) {
        *object = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference goes to whoever counts for the object: the outer unknown.
    AddRef();
    return STATUS_SUCCESS;
}

ULONG AdapterCommon::NonDelegatingAddRef() { return ULONG(InterlockedIncrement(&references_)); }

ULONG AdapterCommon::NonDelegatingRelease() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
        // Held at one while the destructor runs, so that a call through one of
        // the object's own interfaces cannot start a second deletion.
        references_ = 1;
        delete this;
        return 0;
    }
    return ULONG(left);
}

// Initialisation -----------------------------------------------------------------

NTSTATUS AdapterCommon::Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject) {
    if (!deviceObject) return STATUS_INVALID_PARAMETER;
    functionalDevice_ = deviceObject;
    physicalDevice_ = g_SavedPhysicalDeviceObject;

    // The device directly below ours: the one whose attached device we are.
    // A chain that ends first means the saved physical device object belongs
    // to another stack (a second device was added before this one started).
    lowerDevice_ = nullptr;
    for (PDEVICE_OBJECT device = physicalDevice_; device; device = device->AttachedDevice) {
        if (device->AttachedDevice == deviceObject) {
            lowerDevice_ = device;
            break;
        }
    }
    if (!lowerDevice_) return STATUS_INVALID_PARAMETER;

    for (PSTREAMBUFFERSINK& sink : bufferSinks_) sink = nullptr;
    vista_ = RtlIsNtDdiVersionAvailable(NTDDI_VISTA) ? 1 : 0;
    powerState_ = PowerDeviceD0;
    poweredDown_ = 0;
    return STATUS_SUCCESS;
}

// Power ---------------------------------------------------------------------------

void AdapterCommon::PowerChangeState(POWER_STATE newState) {
    const LONG state = newState.DeviceState;
    if (state < PowerDeviceD0 || state > PowerDeviceD3) return;
    if (state != PowerDeviceD0) poweredDown_ = 1;
    powerState_ = state;
}

NTSTATUS AdapterCommon::QueryPowerChangeState(POWER_STATE newStateQuery) {
    const LONG state = newStateQuery.DeviceState;
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    if (!capabilities) return STATUS_INVALID_PARAMETER;
    // Working keeps the device on; every sleep state turns it off.
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities->DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    capabilities->DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    capabilities->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    return STATUS_SUCCESS;
}

// Buffer sinks ----------------------------------------------------------------------

ULONG AdapterCommon::SetBufferSink(ULONG index, PSTREAMBUFFERSINK sink) {
    if (index >= kBufferSinks) return 0;
    // Changed under the buffer lock: CallBufferSink runs inside it, so once
    // this returns no call can still be on its way into the old sink.
    LockBuffers();
    bufferSinks_[index] = sink;
    UnlockBuffers();
    return 0;
}

void AdapterCommon::CallBufferSink(ULONG index, ULONG argument) {
    if (index >= kBufferSinks) return;
    if (PSTREAMBUFFERSINK sink = bufferSinks_[index]) sink->ServiceBuffer(argument);
}

bool AdapterCommon::AnyWaveStreamOpen() const {
    if (openWaveStreams_ > 0) return true;
    for (PSTREAMBUFFERSINK sink : bufferSinks_)
        if (sink) return true;
    return false;
}

// Client events -------------------------------------------------------------------
// The generic adapter keeps no client events: registration refuses every
// event, so nothing is signalled and a file close has none to release. The
// device's adapter keeps the table (adapter_shared.cpp).

ULONG AdapterCommon::RegisterClientEvent(ULONG, ULONG, HANDLE, PFILE_OBJECT) { return 0; }

PKEVENT AdapterCommon::GetClientEvent(ULONG) { return nullptr; }

void AdapterCommon::SignalClientEvent(ULONG) {}
