// The device-control property handler: one request of KSPROPSETID_DeviceControl
// becomes one adapter operation, as kDeviceControlItems says.
//
// Passive level, in the requester's thread; no lock of its own. The value
// buffer is the requester's memory with no promised alignment: once the size
// check has passed, the record is copied into a local one, the operation works
// on that, and only replies are copied back - a failed size check reads and
// writes nothing. Never allocates.
#include "driver/adapter/control_handler.h"

#include "platform/km/rtl.h"

namespace velmo {

namespace {

// Any of the four records, aligned for the adapter to work on.
union ControlValue {
    DeviceSettingsBlock settings;
    DeviceStatusBlock status;
    DeviceControlRecord control;
    DfuRecord dfu;
};

constexpr bool fitsLocal() {
    for (const DeviceControlItem& item : kDeviceControlItems)
        if (item.get.minimumSize > sizeof(ControlValue) || item.set.minimumSize > sizeof(ControlValue)) return false;
    return true;
}
static_assert(fitsLocal());

// The slot the ASIO driver registers its buffer event in (property 11 asks).
constexpr ULONG kAsioEventSlot = 2;
constexpr ULONG kDfuDataOffset = offsetof(DfuRecord, data);

// Get first, as a request carrying both verbs is read as a get.
const ControlVerb* servedVerb(ULONG id, ULONG verb) {
    const DeviceControlItem* item = findDeviceControlItem(id);
    if (!item) return nullptr;
    if (verb & KSPROPERTY_TYPE_GET) return item->get.served() ? &item->get : nullptr;
    if (verb & KSPROPERTY_TYPE_SET) return item->set.served() ? &item->set : nullptr;
    return nullptr;
}

PFILE_OBJECT requestFile(PIRP irp) {
    if (!irp) return nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack ? stack->FileObject : nullptr;
}

bool hasDataStage(ULONG id) { return id == kPropDfuDownload || id == kPropDfuUpload; }

}  // namespace

NTSTATUS HandleDeviceControlProperty(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request) {
    if (!request || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
    const ULONG id = request->PropertyItem->Id;
    const ControlVerb* verb = servedVerb(id, request->Verb);
    if (!verb) return STATUS_INVALID_PARAMETER;
    if (!request->Value || request->ValueSize < verb->minimumSize) return STATUS_INVALID_PARAMETER;
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;

    const ULONG size = verb->minimumSize;
    const bool get = (request->Verb & KSPROPERTY_TYPE_GET) != 0;
    ControlValue value;
    RtlZeroMemory(&value, sizeof value);
    RtlCopyMemory(&value, request->Value, size);
    DeviceControlRecord& record = value.control;

    NTSTATUS status = STATUS_SUCCESS;
    bool reply = false;
    switch (verb->action) {
        case ControlAction::NotDeclared:
        case ControlAction::NotServed: return STATUS_INVALID_PARAMETER;  // servedVerb() never yields these
        case ControlAction::NoEffect: break;
        case ControlAction::GetSettings:
            adapter->GetSettings(&value.settings);
            reply = true;
            break;
        case ControlAction::ApplySettings: adapter->ApplySettings(&value.settings); break;
        case ControlAction::SaveSettings:
            // A store that failed must not read as saved: the caller hears it.
            status = adapter->SaveSettings();
            break;
        case ControlAction::GetBufferFrames:
            record.word8 = adapter->GetBufferFrames();
            reply = true;
            break;
        case ControlAction::GetStatus:
            // Words the adapter does not fill stay as the caller sent them.
            adapter->GetStatus(&value.status);
            reply = true;
            break;
        case ControlAction::RegisterClientEvent:
            adapter->RegisterClientEvent(record.word8, record.word12,
                                         reinterpret_cast<HANDLE>(static_cast<uintptr_t>(record.handle())),
                                         requestFile(request->Irp));
            break;
        case ControlAction::BufferSwitched: adapter->BufferSwitched(record.word8, record.word12); break;
        case ControlAction::ClearClientCapture: adapter->ClearClientCapture(record.word8, record.word12); break;
        case ControlAction::ClearAllBuffers: adapter->ClearAllBuffers(); break;
        case ControlAction::GetLatencyCode:
            record.word8 = adapter->GetLatencyCode();
            reply = true;
            break;
        case ControlAction::SetLatencyCode:
            adapter->SetLatencyCode(record.word8, record.word12);  // a refusal shows in GET 10
            break;
        case ControlAction::QueryClientEvent:
            record.word8 = adapter->GetClientEvent(kAsioEventSlot) ? 1 : 0;
            reply = true;
            break;
        case ControlAction::ChangeSampleRate:
            if (record.word12 != adapter->GetCurrentRate() && !adapter->ChangeSampleRate(record.word12, 0))
                status = STATUS_UNSUCCESSFUL;
            break;
        case ControlAction::SetChannelBuffer:
            adapter->SetChannelBuffer(kAsioClient, record.word8, record.word12, record.word16, record.word20,
                                      reinterpret_cast<PVOID>(static_cast<uintptr_t>(record.address)));
            break;
        case ControlAction::SetClientRunState:
            adapter->SetClientRunState(kAsioClient, record.word12, record.word16, record.word8);
            break;
        case ControlAction::MapSharedBuffer:
            adapter->MapSharedBuffer(1, &record,
                                     requestFile(request->Irp));  // a failed mapping leaves +12 and +24 as sent
            reply = true;
            break;
        case ControlAction::UnmapSharedBuffer: adapter->MapSharedBuffer(0, &record, requestFile(request->Irp)); break;
        case ControlAction::OutputReady:
            adapter->LockBuffers();
            adapter->OutputReady(record.word12);
            adapter->UnlockBuffers();
            break;
        case ControlAction::ExchangeClientPointers:
            // Not implemented by the adapter; the caller's record stays as it is.
            adapter->ExchangeClientPointers(get ? 1 : 0, &record);
            break;
        case ControlAction::IsDfuOnly:
            record.word8 = adapter->IsDfuOnly() ? 1 : 0;
            reply = true;
            break;
        case ControlAction::GetDeviceIds: {
            ULONG vendor = 0;
            ULONG product = 0;
            ULONG release = 0;
            if (adapter->GetDeviceIds(&vendor, &product, &release)) {
                record.word8 = vendor;
                record.word12 = product;
                record.word4 = release;
            }
            reply = true;
            break;
        }
        case ControlAction::DfuRequest:
            // The adapter picks the request by the record's id; the caller sees it written.
            value.dfu.id = id;
            reply = true;
            if (hasDataStage(id) && (value.dfu.length24 & 0xFFFF) > request->ValueSize - kDfuDataOffset)
                status = STATUS_INVALID_PARAMETER;
            else
                status = adapter->DfuRequest(&value.dfu);
            break;
    }

    if (reply) RtlCopyMemory(request->Value, &value, size);
    // Firmware requests and sets leave the count as the caller gave it.
    if (get && verb->action != ControlAction::DfuRequest) request->ValueSize = size;
    return status;
}

}  // namespace velmo
