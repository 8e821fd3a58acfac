// UsbKovu: what belongs to this device on top of UsbDevice - the identity
// check, the clock and feature-unit requests, the transfer sizing, opening and
// closing the streaming interfaces, and the isochronous engine with its
// transfer buffers: three transfers per direction kept with the bus, capture
// delivering into the adapter's halves and leaving the implicit feedback that
// sizes playback, playback filled from the adapter's halves.
//
// One per device, created by the adapter with `new (NonPagedPool, "PcCr")`,
// kept for the device's lifetime and deleted after streaming has stopped.
// Every public operation runs at passive level under the adapter's mutex and
// may wait (StopIsochronous waits for the transfers to retire); none is called
// from a completion routine. The completion routines run at dispatch level,
// each direction under its own lock, then the adapter's buffer lock; they
// allocate nothing and never wait.
#pragma once

#include "driver/usb/iso_transfer_set.h"
#include "driver/usb/transfer_sizes.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_kovu_requests.h"
#include "platform/km/spin_lock.h"

class UsbStreamClient;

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

    // Stops what runs, recomputes the sizes from the adapter, restarts what
    // ran. The first failure of the reopening or restart is returned, and
    // then nothing is left open or streaming; sizes that nothing can stream
    // with are STATUS_INVALID_PARAMETER.
    NTSTATUS ComputeTransferSizes();
    // The device to the adapter's rate, then alternate setting 1 on interfaces
    // 2 and 1. A refused rate write or selection fails it with nothing left open.
    NTSTATUS OpenStreamingInterfaces();
    // Alternate setting 0 on interfaces 1 and 2.
    NTSTATUS CloseStreamingInterfaces();
    // Creates and starts the capture set, then the playback set. Fails with
    // nothing left allocated or in flight.
    NTSTATUS StartIsochronous();
    // Drains and releases the playback set and takes playback's interface
    // to its idle setting, then the same for capture (the idle setting first,
    // which ends its transfers); waits until every transfer has retired.
    // Always success: a refused selection leaves that interface for
    // CloseStreamingInterfaces to try again and report.
    NTSTATUS StopIsochronous();

    const velmo::TransferSizes& CurrentTransferSizes() const { return sizes_; }
    // What the engine has noticed and mended since the device started.
    velmo::EngineCounters Counters() const;
    // Whether either streaming interface is at its streaming setting.
    bool StreamingInterfacesOpen() const { return openInterfaces_ != 0; }
    velmo::EngineState State() const;

private:
    using IsoTransfer = velmo::IsoTransfer;
    using IsoTransferSet = velmo::IsoTransferSet;
    using IsoDirection = velmo::IsoDirection;

    // The device streams stereo both ways (8-byte frames of 32-bit samples).
    static constexpr ULONG kPlaybackChannels = 2;

    // How a hand-over to the bus ended (urb_submission.h).
    using Submission = velmo::Submission;

    NTSTATUS SendAudioRequest(velmo::AudioRequestId id, PUCHAR data, bool wholeStage);
    bool TransferSetsExist() const { return playbackSet_ != nullptr || captureSet_ != nullptr; }

    // Engine plumbing (iso_engine.cpp).
    NTSTATUS StartSet(IsoTransferSet& set, IsoDirection direction, const USBD_PIPE_INFORMATION* pipe);
    NTSTATUS StartTransfer(IsoTransferSet& set, ULONG index);
    void StopSet(IsoTransferSet& set);
    static void ReleaseSet(IsoTransferSet*& set);
    static LONG TransfersWithTheBus(IsoTransferSet& set);
    void BuildIsoUrb(IsoTransfer& transfer);
    Submission Submit(IsoTransfer& transfer, NTSTATUS* status = nullptr);
    void Retire(IsoTransfer& transfer);
    void RecordCapture(IsoTransfer& transfer);
    Submission ServeCapture(IsoTransfer& transfer);
    void MoveTo(velmo::EngineState next);
    bool CaptureStopping() const { return State() == velmo::EngineState::StoppingCapture; }
    // One streaming interface back to its idle setting, if it is open; a
    // refusal leaves it marked open, so the next close tries it again.
    NTSTATUS CloseInterface(IsoDirection direction);
    NTSTATUS OpenInterface(IsoDirection direction);
    void ExchangeData(IsoTransfer& transfer);
    PUCHAR TransferBuffer(IsoDirection direction, ULONG index) const;

    static NTSTATUS CaptureComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static NTSTATUS PlaybackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    IsoTransferSet* playbackSet_ = nullptr;
    IsoTransferSet* captureSet_ = nullptr;
    PUCHAR transferBuffers_[velmo::kTransferBufferCount]{};  // into transferPool_
    PUCHAR transferPool_ = nullptr;  // kTransferBufferCount x kTransferBufferBytes, zeroed at Init
    velmo::TransferSizes sizes_;
    KSPIN_LOCK playbackLock_;
    KSPIN_LOCK captureLock_;
    ULONG openInterfaces_ = 0;                        // bit (1 << direction) per interface at its streaming setting
    LONG state_ = LONG(velmo::EngineState::Stopped);  // interlocked; changed by MoveTo only
    LONG playbackDrain_ = 0;                          // interlocked: silent transfers still to send
    velmo::FeedbackRecord feedback_;
    velmo::EngineCounters counters_;
};
