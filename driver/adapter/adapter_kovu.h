// AdapterKovu: the adapter of the supported device, the one the driver
// instantiates. It owns the UsbKovu, the mixing engine (MixingEngine: the
// three sample pools, the channel table laid over them and the USB streaming
// engine's start and stop) and the device-control state: sampling rate,
// latency code, the stored settings block and power. It is the
// UsbStreamClient the USB layer asks for the rate and frame count and
// exchanges half-buffers with (the IAdapterCommon operations of the same
// names are the seam's overriders); the engine's operations are forwarded to
// the engine.
//
// Contexts: control operations at passive level in the callers' threads; the
// engine's streaming mutex serialises streaming start and stop, the
// transfer-size recomputation of a rate change and the power transitions,
// and is never taken at dispatch level. LockBuffers/UnlockBuffers are the
// engine's buffer lock, guarding half switches between the USB layer and the
// engine (dispatch level). OnMidiInPacket runs at dispatch level under the
// MIDI client lock. The shared pool's user mapping and the client events
// change at passive level under a mutex of their own; SignalClientEvent runs
// at dispatch level without it. Nothing but Init allocates (an MDL per
// mapping comes from the pool at the client's request).
#pragma once

#include <atomic>

#include "driver/adapter/adapter_base.h"
#include "driver/adapter/mixing_engine.h"
#include "driver/common/queue.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/mdl.h"
#include "platform/km/spin_lock.h"

class AdapterKovu final : public AdapterCommon, public UsbStreamClient {
public:
    static constexpr ULONG kMidiClients = 2;
    static constexpr ULONG kInitialLatencyCode = 6;
    static constexpr ULONG kInitialRate = 44100;
    // Created and destroyed with the adapter and used by nothing; the
    // engine keeps the queue that carries the ASIO output.
    static constexpr ULONG kSpareQueues = 2;

    explicit AdapterKovu(PUNKNOWN outerUnknown);
    ~AdapterKovu() override;

    NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;

    ULONG HasMidi() override;
    ULONG IsDfuOnly() override;
    ULONG GetDeviceIds(PULONG vendorId, PULONG productId, PULONG release) override;

    void LockBuffers() override { engine_.LockBuffers(); }
    void UnlockBuffers() override { engine_.UnlockBuffers(); }

    // Rate, latency and the settings block.
    ULONG GetBufferFrames() override;
    ULONG GetLatencyCode() override { return latencyCode_; }
    ULONG SetLatencyCode(ULONG code, ULONG strict) override;
    ULONG GetCurrentRate() override { return rate_; }
    ULONG ChangeSampleRate(ULONG rate, ULONG strict) override;
    ULONG NormalizeSampleRate(ULONG rate) override;
    void SetPassthrough(ULONG on) override;
    NTSTATUS GetSettings(velmo::DeviceSettingsBlock* block) override;
    NTSTATUS ApplySettings(const velmo::DeviceSettingsBlock* block) override;
    NTSTATUS GetStatus(velmo::DeviceStatusBlock* block) override;
    NTSTATUS SaveSettings() override;
    NTSTATUS DfuRequest(velmo::DfuRecord* record) override;

    // The mixing engine's operations (mixing_engine.h). The first four run at
    // dispatch level inside LockBuffers; the rest at passive level, never inside it.
    void FillPlaybackBuffer(ULONG half) override { engine_.FillPlaybackBuffer(half); }
    void ProcessCaptureBuffer(ULONG half) override { engine_.ProcessCaptureBuffer(half); }
    void BufferSwitched(ULONG which, ULONG half) override { engine_.BufferSwitched(which, half); }
    void SetClientHalf(ULONG direction, ULONG client, ULONG half) override {
        engine_.SetClientHalf(direction, client, half);
    }
    NTSTATUS SetChannelBuffer(ULONG client, ULONG capture, ULONG channel, ULONG half, ULONG stride,
                              PVOID address) override {
        return engine_.SetChannelBuffer(client, capture, channel, half, stride, address);
    }
    // The channel index is not used: a stream's channels start at 0.
    NTSTATUS EnableClientChannels(ULONG client, ULONG capture, ULONG, ULONG count, ULONG enable) override {
        return engine_.EnableClientChannels(client, capture, count, enable);
    }
    NTSTATUS SetClientRunState(ULONG client, ULONG playbackMask, ULONG captureMask, ULONG run) override {
        return engine_.SetClientRunState(client, playbackMask, captureMask, run);
    }
    void ClearClientCapture(ULONG client, ULONG channel) override { engine_.ClearClientCapture(client, channel); }
    ULONG AnyClientActive() override { return engine_.AnyClientActive(); }
    velmo::ChannelRecord* GetChannelRecord(ULONG direction, ULONG client, ULONG channel) override {
        return engine_.GetChannelRecord(direction, client, channel);
    }
    PVOID GetDeviceBuffer(ULONG direction, ULONG half) override { return engine_.GetDeviceBuffer(direction, half); }
    velmo::HalfBuffer* GetClientBuffer(ULONG direction, ULONG half) override {
        return engine_.GetClientBuffer(direction, half);
    }
    void ClearAllBuffers() override { engine_.ClearAllBuffers(); }
    void ClearDeviceBuffers() override { engine_.ClearDeviceBuffers(); }
    MixingEngine* Engine() override { return &engine_; }

    // The shared pool's mapping into a client's process and the client
    // events (adapter_shared.cpp). A second map request from the process that
    // holds the mapping is given that mapping again; from another process it
    // is refused. A mapping lasts until unmapped by its process, or until its
    // file, or the file that registered the first event slot it matches,
    // closes; the ASIO client's channels stop with it.
    NTSTATUS MapSharedBuffer(ULONG map, velmo::DeviceControlRecord* record, PFILE_OBJECT fileObject) override;
    // Registering into a filled slot releases the event that was there.
    ULONG RegisterClientEvent(ULONG operation, ULONG index, HANDLE handle, PFILE_OBJECT fileObject) override;
    PKEVENT GetClientEvent(ULONG index) override;
    void SignalClientEvent(ULONG index) override;
    NTSTATUS OnFileClose(PFILE_OBJECT fileObject) override;

    // MIDI input clients and stream counts.
    NTSTATUS RegisterMidiClient(IMidiInClient* client, PULONG index) override;
    NTSTATUS UnregisterMidiClient(IMidiInClient* client) override;
    void OnMidiInPacket(ULONG cable, const ULONG* packet) override;
    // STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the send queue has no room.
    NTSTATUS QueueMidiOutWord(ULONG word) override;
    ULONG IsMidiOutQueueEmpty() override;
    LONG MidiCaptureOpened() override { return InterlockedIncrement(&midiCaptureStreams_); }
    LONG MidiCaptureClosed() override { return InterlockedDecrement(&midiCaptureStreams_); }
    LONG MidiRenderOpened() override { return InterlockedIncrement(&midiRenderStreams_); }
    LONG MidiRenderClosed() override { return InterlockedDecrement(&midiRenderStreams_); }

private:
    void LoadSettings();
    // Feature control 1..8 with the low byte of a settings word; fire-and-forget.
    void SendFeatureControl(ULONG control, ULONG word);

    UsbKovu* usb_ = nullptr;
    MixingEngine engine_;

    ULONG latencyCode_ = kInitialLatencyCode;
    ULONG rate_ = kInitialRate;
    velmo::DeviceSettingsBlock settings_{};

    velmo::Queue spareQueues_[kSpareQueues];

    // Under sharedMutex_.
    NTSTATUS MapShared(velmo::DeviceControlRecord* record, PFILE_OBJECT owner);
    void UnmapShared();
    // Empties the slot, waits out a signal that read it just before, then
    // drops the slot's reference; whether it held an event.
    bool ReleaseClientEvent(ULONG index);
    void StopAsioClient();

    KMUTEX sharedMutex_;
    PMDL sharedMdl_ = nullptr;
    PVOID sharedUserAddress_ = nullptr;  // in the process of sharedMdl_->Process
    PFILE_OBJECT mappingOwner_ = nullptr;
    // Read by SignalClientEvent without the mutex; `signalling_` counts the
    // signals between their read of the slot and the end of their KeSetEvent.
    std::atomic<PKEVENT> clientEvents_[kClientEvents] = {};
    PFILE_OBJECT eventOwners_[kClientEvents] = {};
    std::atomic<LONG> signalling_[kClientEvents] = {};

    NTSTATUS StartMidiTransport();
    void StopMidiTransport();

    // The MIDI clients are changed at passive level and called at dispatch
    // level; the lock keeps a departing client from being called after it left.
    KSPIN_LOCK midiLock_;
    IMidiInClient* midiClients_[kMidiClients] = {};
    LONG midiClientCount_ = 0;
    // Held across a registration change and the transport start or stop it leads to.
    KMUTEX midiMutex_;
    LONG midiCaptureStreams_ = 0;
    LONG midiRenderStreams_ = 0;
};
