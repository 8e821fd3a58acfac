// UsbKovu audio-function requests: the clock source's sampling frequency and
// range, the feature units' volume and mute, and the device's status words,
// each one class request to interface 0 built from the request table.
//
// Passive level, under the adapter's mutex. A failed request changes no driver
// state; the callers decide what follows.
#include "driver/usb/usb_kovu.h"

namespace {

ULONG readLe32(const UCHAR* bytes) {
    return ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
}

}  // namespace

// One request of the table with `data` as its data stage. With `wholeStage` a
// short reply or a cut write is a failure too: the caller reads every byte.
NTSTATUS UsbKovu::SendAudioRequest(velmo::AudioRequestId id, PUCHAR data, bool wholeStage) {
    const velmo::AudioRequest& request = velmo::audioRequest(id);
    USHORT moved = 0;
    const NTSTATUS status =
        ClassRequest(request.bmRequestType, request.bRequest, request.wValue,
                     velmo::audioRequestIndex(request, ClockSourceId()), data, request.wLength, &moved);
    if (NT_SUCCESS(status) && wholeStage && moved != request.wLength) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

NTSTATUS UsbKovu::ReadSampleRate(PULONG rate) {
    if (!rate) {
        return STATUS_INVALID_PARAMETER;
    }
    *rate = 0;
    if (!HasClockSource()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR data[4] = {};
    if (!NT_SUCCESS(SendAudioRequest(velmo::AudioRequestId::ReadSampleRate, data, true))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    *rate = readLe32(data);
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::WriteSampleRate(ULONG rate) {
    if (!HasClockSource()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The three low bytes carry every rate the device runs at; the fourth stays 0.
    UCHAR data[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), 0};
    if (!NT_SUCCESS(SendAudioRequest(velmo::AudioRequestId::WriteSampleRate, data, true))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::ReadSampleRateRange() {
    if (!HasClockSource()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR block[256];
    static_assert(sizeof(block) == velmo::audioRequest(velmo::AudioRequestId::ReadSampleRateRange).wLength);
    // The range block may be shorter than the room offered (USB Audio Class 2.0
    // sizes it by its number of subranges); only a failed request counts.
    const NTSTATUS status = SendAudioRequest(velmo::AudioRequestId::ReadSampleRateRange, block, false);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS UsbKovu::SetFeatureControl(ULONG control, int8_t value) {
    if (control < 1 || control > velmo::kFeatureControlCount) {
        return STATUS_SUCCESS;
    }
    const velmo::AudioRequestId id = velmo::featureControlId(control);
    UCHAR data[2] = {};
    if (velmo::audioRequest(id).payload == velmo::AudioPayload::Volume) {
        // The level is -value dB in 1/256 dB units: whole decibels, low byte 0.
        data[0] = 0x00;
        data[1] = UCHAR(-int(value));
    } else {
        data[0] = UCHAR(value);
    }
    SendAudioRequest(id, data, true);
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::ReadStatusWords(PULONG words, ULONG count) {
    if (!words || count != velmo::kStatusWordCount) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR data[velmo::kStatusWordCount * 4] = {};
    static_assert(sizeof(data) == velmo::audioRequest(velmo::AudioRequestId::ReadStatusWords).wLength);
    const NTSTATUS status = SendAudioRequest(velmo::AudioRequestId::ReadStatusWords, data, true);
    for (ULONG i = 0; i < count; ++i) {
        words[i] = NT_SUCCESS(status) ? readLe32(data + 4 * i) : 0;
    }
    return status;
}
