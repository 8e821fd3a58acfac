// UsbKovu: what belongs to this device on top of UsbDevice - the identity
// check, the clock and feature-unit requests, the transfer sizing, opening and
// closing the streaming interfaces, and (with the streaming work) the
// isochronous engine and its transfer buffers.
//
// One per device, created by the adapter with `new (NonPagedPool, "PcCr")`,
// kept for the device's lifetime and deleted after streaming has stopped.
// Every operation runs at passive level under the adapter's mutex and may
// wait; none is called from a completion routine.
#pragma once

#include "driver/usb/transfer_sizes.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_kovu_requests.h"

class UsbStreamClient;
struct IsoTransferSet;  // the isochronous engine's per-direction state (streaming work)

class UsbKovu : public UsbDevice {
public:
    UsbKovu(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT lowerDevice,
            UsbStreamClient* adapter);
    ~UsbKovu() override;

    // Descriptors and configuration, the rate range read, the sizing, the
    // transfer pool; STATUS_UNSUCCESSFUL for a device with other ids.
    NTSTATUS Init() override;

    // The clock source's current sampling frequency; 0 in *rate on failure.
    NTSTATUS ReadSampleRate(PULONG rate);
    NTSTATUS WriteSampleRate(ULONG rate);
    // Reads the clock's range block and discards it.
    NTSTATUS ReadSampleRateRange();
    // Control 1..8: volume (attenuation in dB) or mute of one channel of a
    // feature unit. Fire-and-forget: always STATUS_SUCCESS.
    NTSTATUS SetFeatureControl(ULONG control, int8_t value);
    // The device's four status words (count must be 4); zeros on failure.
    NTSTATUS ReadStatusWords(PULONG words, ULONG count);

    // Stops what runs, recomputes the sizes from the adapter, restarts what ran.
    NTSTATUS ComputeTransferSizes();
    // The device to the adapter's rate, then alternate setting 1 on interfaces 2 and 1.
    NTSTATUS OpenStreamingInterfaces();
    // Alternate setting 0 on interfaces 1 and 2.
    NTSTATUS CloseStreamingInterfaces();
    NTSTATUS StartIsochronous();
    NTSTATUS StopIsochronous();

    const velmo::TransferSizes& CurrentTransferSizes() const { return sizes_; }
    bool StreamingInterfacesOpen() const { return interfacesOpen_ != 0; }

private:
    // The device streams stereo both ways (8-byte frames of 32-bit samples).
    static constexpr ULONG kPlaybackChannels = 2;

    NTSTATUS SendAudioRequest(velmo::AudioRequestId id, PUCHAR data, bool wholeStage);
    bool TransferSetsExist() const { return playbackSet_ != nullptr || captureSet_ != nullptr; }

    IsoTransferSet* playbackSet_ = nullptr;
    IsoTransferSet* captureSet_ = nullptr;
    PUCHAR transferBuffers_[velmo::kTransferBufferCount]{};  // into transferPool_
    PUCHAR transferPool_ = nullptr;  // kTransferBufferCount x kTransferBufferBytes, zeroed at Init
    velmo::TransferSizes sizes_;
    ULONG interfacesOpen_ = 0;
    ULONG streaming_ = 0;
};
