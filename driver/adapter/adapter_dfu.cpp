// AdapterKovu::DfuRequest: one firmware-update record (ids 40 to 52) becomes
// one class request on the device's firmware-update interface (USB Device
// Firmware Upgrade 1.1 requests, plus the device's own data-less commands
// carried on the same interface). Reply fields are written only when the
// request succeeds with a whole reply.
//
// Passive level, in the property handler's thread; the request is synchronous.
// Takes no adapter lock and never allocates.
#include "common/usb_protocol.h"
#include "driver/adapter/adapter_kovu.h"
#include "platform/km/rtl.h"

namespace {

// Where wValue comes from.
enum class DfuValue : UCHAR { Zero, DetachTimeout, BlockNumber };
// What travels in the data stage, and where the reply goes.
enum class DfuData : UCHAR { None, State, Status, Download, Upload };

struct DfuRequestShape {
    ULONG id;
    UCHAR bmRequestType;
    UCHAR bRequest;
    DfuValue value;
    DfuData data;
};

constexpr UCHAR kOut = velmo::kClassInterfaceOut;
constexpr UCHAR kIn = velmo::kClassInterfaceIn;

constexpr UCHAR code(velmo::DfuRequest request) { return static_cast<UCHAR>(request); }

// One row per record id, in id order.
constexpr DfuRequestShape kDfuRequests[] = {
    {velmo::kPropDfuCommandF0, kOut, velmo::kResetCounters, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuCommandF1, kOut, velmo::kRebootNormal, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuCommandF2, kOut, velmo::kRebootUpdate, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuCommandF3, kOut, velmo::kEraseImage, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuDetach, kOut, code(velmo::DfuRequest::Detach), DfuValue::DetachTimeout, DfuData::None},
    {velmo::kPropDfuGetState, kIn, code(velmo::DfuRequest::GetState), DfuValue::Zero, DfuData::State},
    {velmo::kPropDfuGetStatus, kIn, code(velmo::DfuRequest::GetStatus), DfuValue::Zero, DfuData::Status},
    {velmo::kPropDfuClearStatus, kOut, code(velmo::DfuRequest::ClearStatus), DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuAbort, kOut, code(velmo::DfuRequest::Abort), DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuCommandF5, kOut, velmo::kVerifyImage, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuCommandF6, kOut, velmo::kRestoreFactory, DfuValue::Zero, DfuData::None},
    {velmo::kPropDfuDownload, kOut, code(velmo::DfuRequest::Download), DfuValue::BlockNumber, DfuData::Download},
    {velmo::kPropDfuUpload, kIn, code(velmo::DfuRequest::Upload), DfuValue::BlockNumber, DfuData::Upload},
};
constexpr ULONG kDfuRequestCount = sizeof kDfuRequests / sizeof kDfuRequests[0];
static_assert(kDfuRequests[0].id == 40 && kDfuRequests[kDfuRequestCount - 1].id == 52);

constexpr ULONG kDataCapacity = sizeof(velmo::DfuRecord::data);

USHORT low16(ULONG word) { return static_cast<USHORT>(word & 0xFFFF); }

}  // namespace

NTSTATUS AdapterKovu::DfuRequest(velmo::DfuRecord* record) {
    if (!record || record->id < kDfuRequests[0].id || record->id >= kDfuRequests[0].id + kDfuRequestCount)
        return STATUS_INVALID_PARAMETER;
    if (!usb_) return STATUS_INVALID_DEVICE_STATE;
    const DfuRequestShape& shape = kDfuRequests[record->id - kDfuRequests[0].id];

    USHORT value = 0;
    if (shape.value == DfuValue::DetachTimeout) value = low16(record->timeout12);
    if (shape.value == DfuValue::BlockNumber) value = low16(record->block20);
    const USHORT index =
        velmo::commandGoesToInterfaceZero(shape.bRequest) ? 0 : static_cast<USHORT>(usb_->GetDfuInterfaceIndex());

    // The data stage never reaches past the record's 64-byte block, whatever
    // length the caller wrote.
    const USHORT blockLength = low16(record->length24);
    if ((shape.data == DfuData::Download || shape.data == DfuData::Upload) && blockLength > kDataCapacity)
        return STATUS_INVALID_PARAMETER;

    // Replies land in local buffers and reach the record only on success.
    UCHAR reply[kDataCapacity] = {};
    PVOID buffer = nullptr;
    USHORT length = 0;
    switch (shape.data) {
        case DfuData::None: break;
        case DfuData::State:
            buffer = reply;
            length = velmo::kDfuGetStateLength;
            break;
        case DfuData::Status:
            buffer = reply;
            length = velmo::kDfuGetStatusLength;
            break;
        case DfuData::Download:
            buffer = record->data;
            length = blockLength;
            break;
        case DfuData::Upload:
            buffer = reply;
            length = blockLength;
            break;
    }

    USHORT transferred = 0;
    const NTSTATUS status =
        usb_->ClassRequest(shape.bmRequestType, shape.bRequest, value, index, buffer, length, &transferred);
    if (!NT_SUCCESS(status)) return status;
    // A state or status reply shorter than its layout carries no state: the
    // fields it lacks would read as zeros, which are a valid state and status.
    if ((shape.data == DfuData::State || shape.data == DfuData::Status) && transferred < length)
        return STATUS_DEVICE_DATA_ERROR;

    switch (shape.data) {
        case DfuData::State:
            record->data[0] = reply[0];
            record->reply4 = reply[0];
            break;
        case DfuData::Status:
            record->reply4 = reply[0];
            record->timeout12 = ULONG(reply[1]) | ULONG(reply[2]) << 8 | ULONG(reply[3]) << 16;
            record->state8 = reply[4];
            record->string16 = reply[5];
            break;
        case DfuData::Upload: {
            // The length is what came, none included: a block that came empty
            // (the end of the image) must not read as the length asked for.
            const ULONG received = transferred < blockLength ? transferred : blockLength;
            RtlCopyMemory(record->data, reply, received);
            record->length24 = received;
            break;
        }
        case DfuData::None:
        case DfuData::Download: break;
    }
    return status;
}
