// UsbKovu streaming set-up: the transfer sizes from the adapter's rate and
// half-buffer, opening the streaming interfaces at the adapter's rate and
// closing them again. The isochronous engine itself is in iso_engine.cpp.
//
// Passive level, under the adapter's mutex (these select interfaces and wait).
// Opening and closing refuse while transfer sets exist: the pipes they use
// would vanish under them (the engine's own stop closes each interface as its
// set ends, through CloseInterface). Which interface is open is kept per
// direction, so a half-done open or stop is undone or finished later.
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_stream_client.h"

namespace {

UCHAR interfaceOf(velmo::IsoDirection direction) {
    return direction == velmo::IsoDirection::Capture ? velmo::kCaptureInterface : velmo::kPlaybackInterface;
}
ULONG openBit(velmo::IsoDirection direction) { return 1u << ULONG(direction); }

}  // namespace

NTSTATUS UsbKovu::ComputeTransferSizes() {
    const bool wasStreaming = State() != velmo::EngineState::Stopped;
    const bool wasOpen = openInterfaces_ != 0;
    if (wasStreaming) {
        StopIsochronous();
    }
    if (wasOpen) {
        CloseStreamingInterfaces();
    }
    UsbStreamClient* adapter = Adapter();
    sizes_ = velmo::computeTransferSizes(adapter->GetBufferFrames(), adapter->GetCurrentRate(), kPlaybackChannels);
    // Nothing can stream with sizes of zero: said so rather than tried.
    NTSTATUS status = sizes_.playbackPackets != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status) && wasOpen) {
        status = OpenStreamingInterfaces();
    }
    if (NT_SUCCESS(status) && wasStreaming) {
        status = StartIsochronous();
        // A restart that failed leaves nothing open, as a start that failed
        // does for the adapter: its next start begins from idle.
        if (!NT_SUCCESS(status)) {
            CloseStreamingInterfaces();
        }
    }
    return status;
}

NTSTATUS UsbKovu::OpenStreamingInterfaces() {
    if (TransferSetsExist()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device keeps its rate across interface changes; write it only when
    // it differs. A write the device refuses would stream at its old rate,
    // the wrong pitch: that fails the open.
    ULONG deviceRate = 0;
    ReadSampleRate(&deviceRate);
    const ULONG rate = Adapter()->GetCurrentRate();
    if (rate != deviceRate) {
        const NTSTATUS written = WriteSampleRate(rate);
        if (!NT_SUCCESS(written)) {
            return written;
        }
    }
    // Capture first: playback packet sizes follow what capture delivers.
    NTSTATUS status = OpenInterface(IsoDirection::Capture);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = OpenInterface(IsoDirection::Playback);
    if (!NT_SUCCESS(status)) {
        // Half open is of no use to anyone and keeps bus bandwidth: capture
        // goes back to idle, and the first failure is what the caller hears.
        CloseInterface(IsoDirection::Capture);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::CloseStreamingInterfaces() {
    if (TransferSetsExist()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both go back to the idle setting even if the first refuses, so neither
    // keeps bus bandwidth it no longer uses. Playback first: the device would
    // starve without capture, not the other way round.
    const NTSTATUS playback = CloseInterface(IsoDirection::Playback);
    const NTSTATUS capture = CloseInterface(IsoDirection::Capture);
    // A refused selection has left the interface without pipes here; it is
    // not tried again, as before.
    openInterfaces_ = 0;
    return NT_SUCCESS(playback) ? capture : playback;
}

NTSTATUS UsbKovu::OpenInterface(IsoDirection direction) {
    const NTSTATUS status = SelectInterface(interfaceOf(direction), velmo::kStreamingSetting);
    if (NT_SUCCESS(status)) {
        openInterfaces_ |= openBit(direction);
    }
    return status;
}

NTSTATUS UsbKovu::CloseInterface(IsoDirection direction) {
    if ((openInterfaces_ & openBit(direction)) == 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = SelectInterface(interfaceOf(direction), velmo::kIdleSetting);
    if (NT_SUCCESS(status)) {
        openInterfaces_ &= ~openBit(direction);
    }
    return status;
}
