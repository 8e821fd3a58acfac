// UsbKovu streaming set-up: the transfer sizes from the adapter's rate and
// half-buffer, opening the streaming interfaces at the adapter's rate and
// closing them again. The isochronous engine itself is in iso_engine.cpp.
//
// Passive level, under the adapter's mutex (these select interfaces and wait).
// Opening and closing refuse while transfer sets exist: the pipes they use
// would vanish under them.
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_stream_client.h"

namespace {

constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kIdleSetting = 0;      // no isochronous endpoints, no bandwidth
constexpr UCHAR kStreamingSetting = 1;

}  // namespace

NTSTATUS UsbKovu::ComputeTransferSizes() {
    const bool wasStreaming = streaming_ != 0;
    const bool wasOpen = interfacesOpen_ != 0;
    if (wasStreaming) {
        StopIsochronous();
    }
    if (wasOpen) {
        CloseStreamingInterfaces();
    }
    UsbStreamClient* adapter = Adapter();
    sizes_ = velmo::computeTransferSizes(adapter->GetBufferFrames(), adapter->GetCurrentRate(), kPlaybackChannels);
    if (wasOpen) {
        OpenStreamingInterfaces();
    }
    if (wasStreaming) {
        StartIsochronous();
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::OpenStreamingInterfaces() {
    if (TransferSetsExist()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device keeps its rate across interface changes; write it only when
    // it differs, and stream at whatever the device then runs at.
    ULONG deviceRate = 0;
    ReadSampleRate(&deviceRate);
    const ULONG rate = Adapter()->GetCurrentRate();
    if (rate != deviceRate) {
        WriteSampleRate(rate);
    }
    // Capture first: playback packet sizes follow what capture delivers.
    NTSTATUS status = SelectInterface(kCaptureInterface, kStreamingSetting);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SelectInterface(kPlaybackInterface, kStreamingSetting);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    interfacesOpen_ = 1;
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::CloseStreamingInterfaces() {
    if (TransferSetsExist()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (interfacesOpen_ != 1) {
        return STATUS_SUCCESS;
    }
    // Both go back to the idle setting even if the first refuses, so neither
    // keeps bus bandwidth it no longer uses.
    const NTSTATUS playback = SelectInterface(kPlaybackInterface, kIdleSetting);
    const NTSTATUS capture = SelectInterface(kCaptureInterface, kIdleSetting);
    interfacesOpen_ = 0;
    return NT_SUCCESS(playback) ? capture : playback;
}
