// AdapterKovu lifetime and plumbing: construction, Init (the spare queues,
// the engine's pools, the UsbKovu, the stored settings), the destructor and
// the power transitions.
//
// Passive level. The power transitions go through the engine, which takes its
// streaming mutex for them; nothing here is called at dispatch level. Only
// Init allocates.
#include "driver/adapter/adapter_kovu.h"

namespace {

constexpr ULONG kObjectTag = km::tag("PcCr");

}  // namespace

AdapterKovu::AdapterKovu(PUNKNOWN outerUnknown) : AdapterCommon(outerUnknown), engine_(*this) {
    // Ready before Init so that a failed or missing Init still leaves every
    // operation safe to call.
    KeInitializeSpinLock(&midiLock_);
    KeInitializeMutex(&midiMutex_, 0);
    KeInitializeMutex(&sharedMutex_, 0);
}

AdapterKovu::~AdapterKovu() {
    // The close of the client's file releases these; an adapter that goes
    // first still undoes the mapping before its pool is freed and drops its
    // references.
    {
        km::MutexGuard guard(sharedMutex_);
        for (ULONG i = 0; i < kClientEvents; ++i) ReleaseClientEvent(i);
        UnmapShared();
    }
    if (usb_) {
        usb_->StopIsochronous();
        usb_->CloseStreamingInterfaces();
        engine_.AttachUsb(nullptr);
        delete usb_;
        usb_ = nullptr;
    }
    for (velmo::Queue& queue : spareQueues_) queue.Clear();
    // The engine's pools and queue go with the engine.
}

NTSTATUS AdapterKovu::Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) {
    // Once per object: a second Init would orphan the pools and the USB device.
    if (usb_ || engine_.Allocated()) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = AdapterCommon::Init(resourceList, deviceObject);
    if (!NT_SUCCESS(status)) return status;

    latencyCode_ = kInitialLatencyCode;
    rate_ = kInitialRate;

    for (velmo::Queue& queue : spareQueues_)
        if (!queue.Allocate(MixingEngine::kQueueBlocks)) return STATUS_INSUFFICIENT_RESOURCES;
    status = engine_.Allocate();
    if (!NT_SUCCESS(status)) return status;

    for (IMidiInClient*& client : midiClients_) client = nullptr;
    midiClientCount_ = 0;
    midiCaptureStreams_ = 0;
    midiRenderStreams_ = 0;

    usb_ = new (NonPagedPool, kObjectTag) UsbKovu(deviceObject, PhysicalDevice(), LowerDevice(), this);
    if (!usb_) return STATUS_INSUFFICIENT_RESOURCES;
    engine_.AttachUsb(usb_);
    status = usb_->Init();
    if (!NT_SUCCESS(status)) return status;

    // A device waiting for new firmware has no audio function to set up.
    if (!IsDfuOnly()) LoadSettings();
    return STATUS_SUCCESS;
}

// Device identity ------------------------------------------------------------------

ULONG AdapterKovu::HasMidi() { return usb_ && usb_->HasBulkPipes() ? 1 : 0; }

ULONG AdapterKovu::IsDfuOnly() { return usb_ ? usb_->IsDfuOnly() : 0; }

ULONG AdapterKovu::GetDeviceIds(PULONG vendorId, PULONG productId, PULONG release) {
    return usb_ && usb_->QueryDeviceIds(vendorId, productId, release) ? 1 : 0;
}

// Power -------------------------------------------------------------------------------------

void AdapterKovu::PowerChangeState(POWER_STATE newState) {
    const LONG state = newState.DeviceState;
    if (state == PowerState()) return;
    if (state != PowerDeviceD0 && (state < PowerDeviceD1 || state > PowerDeviceD3)) return;
    if (state == PowerDeviceD0)
        engine_.PowerUp();
    else
        engine_.PowerDown();
    SetPowerState(state);
    if (state != PowerDeviceD0) MarkPoweredDown();
}
