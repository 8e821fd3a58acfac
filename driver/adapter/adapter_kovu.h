// AdapterKovu: the adapter of the supported device, the one the driver
// instantiates. It owns the UsbKovu, the three sample pools and the channel
// table laid over them, and the device-control state: sampling rate, latency
// code, the stored settings block, passthrough, streaming and power. It is the
// UsbStreamClient the USB layer asks for the rate and frame count and exchanges
// half-buffers with (the IAdapterCommon operations of the same names are the
// seam's overriders). The mixing engine that runs over the pools is in
// adapter_engine.cpp.
//
// Contexts: control operations at passive level in the callers' threads; the
// adapter mutex serialises streaming start and stop (each client's channel
// change together with the engine decision it leads to), the transfer-size
// recomputation of a rate change and the power transitions, and is never
// taken at dispatch level. LockBuffers/UnlockBuffers guard half switches between the
// USB layer and the engine (dispatch level). OnMidiInPacket runs at dispatch
// level under the MIDI client lock. Nothing but Init allocates.
#pragma once

#include "driver/adapter/adapter_base.h"
#include "driver/common/queue.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/dispatcher.h"
#include "platform/km/spin_lock.h"

class AdapterKovu final : public AdapterCommon, public UsbStreamClient {
public:
    static constexpr ULONG kMidiClients = 2;
    static constexpr ULONG kInitialLatencyCode = 6;
    static constexpr ULONG kInitialRate = 44100;
    static constexpr ULONG kQueues = 3;
    static constexpr ULONG kQueueBlocks = 2;

    explicit AdapterKovu(PUNKNOWN outerUnknown);
    ~AdapterKovu() override;

    NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;

    ULONG HasMidi() override;
    ULONG IsDfuOnly() override;
    ULONG GetDeviceIds(PULONG vendorId, PULONG productId, PULONG release) override;

    void LockBuffers() override;
    void UnlockBuffers() override;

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

    // The mixing engine (adapter_engine.cpp). The first four run at dispatch
    // level inside LockBuffers; the rest at passive level, never inside it.
    void FillPlaybackBuffer(ULONG half) override;
    void ProcessCaptureBuffer(ULONG half) override;
    void BufferSwitched(ULONG which, ULONG half) override;
    void SetClientHalf(ULONG direction, ULONG client, ULONG half) override;
    NTSTATUS SetChannelBuffer(ULONG client, ULONG capture, ULONG channel, ULONG half, ULONG stride,
                              PVOID address) override;
    NTSTATUS EnableClientChannels(ULONG client, ULONG capture, ULONG index, ULONG count, ULONG enable) override;
    NTSTATUS SetClientRunState(ULONG client, ULONG playbackMask, ULONG captureMask, ULONG run) override;
    void ClearClientCapture(ULONG client, ULONG channel) override;

    // The pools and the channel table.
    ULONG AnyClientActive() override;
    velmo::ChannelRecord* GetChannelRecord(ULONG direction, ULONG client, ULONG channel) override;
    PVOID GetDeviceBuffer(ULONG direction, ULONG half) override;
    velmo::HalfBuffer* GetClientBuffer(ULONG direction, ULONG half) override;
    void ClearAllBuffers() override;
    void ClearDeviceBuffers() override;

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

    // The shared pool: its driver address and size, and the user-mode view
    // that the ASIO driver's channel addresses are translated from (null while
    // unmapped, and SetChannelBuffer then refuses them). The user mapping keeps
    // the view; a caller that maps the pool by other means (the one-process
    // rig, until user mappings exist) records its view here. Passive level.
    PUCHAR SharedPool() const { return sharedPool_; }
    ULONG SharedPoolSize() const { return sharedPoolSize_; }
    void SetSharedUserView(PVOID userAddress) { sharedUserAddress_ = userAddress; }

    // Starts (run non-zero) or stops (run 0) the USB streaming engine while
    // no client is active, under the mutex; with a client active the
    // clients' own changes decide. Failures leave the streaming flag as it
    // was, so a later start retries. Passive level.
    void StartStopStreaming(ULONG run);
    // The USB layer (null before Init), for what its engine counted.
    const UsbKovu* Usb() const { return usb_; }

    // Called under the adapter mutex between a client's channel change and
    // the engine decision it leads to (EnableClientChannels,
    // SetClientRunState): where another client's change could fall if the
    // two were not one step. Null in use; tests place another client's call
    // there. Passive level.
    using ClientChangeHook = void (*)(void* context);
    void SetClientChangeHook(ClientChangeHook hook, void* context) {
        clientChangeHook_ = hook;
        clientChangeContext_ = context;
    }

private:
    // Lays the channel records and wave half-buffer records over the pools.
    void LayOutPools();
    void LoadSettings();
    // Feature control 1..8 with the low byte of a settings word; fire-and-forget.
    void SendFeatureControl(ULONG control, ULONG word);

    // Engine steps (adapter_engine.cpp), passive level.
    // A record joins (value 1) or leaves (0) the exchange, from half 0 with
    // fresh fill counts; the last record of a direction to leave clears the
    // device's halves of that direction.
    void SetChannelActive(ULONG direction, ULONG client, ULONG channel, ULONG value);
    // Under the mutex, after a client's change: starts the engine when the
    // change made the first client active, stops it when none is left.
    void StreamForClients(bool wasActive);
    // The engine's start and stop themselves, under the mutex.
    void StartEngine();
    void StopEngine();
    // Whether a wave or ASIO record of `direction` is active.
    bool DirectionActive(ULONG direction) const;
    // The device's two halves of `direction` zeroed at the current size, each
    // under the buffer lock; the caller does not hold it.
    void ZeroDeviceDirection(ULONG direction);
    // An address in the user view of the shared pool as the driver's, when
    // the pool is mapped and a view of `stride` over the largest half-buffer
    // lies inside it; false otherwise.
    bool TranslateSharedAddress(PVOID address, ULONG stride, LONG** translated) const;
    void ZeroSharedPool();
    // The device, wave and (when mapped) shared pools zeroed. With the USB
    // engine stopped (under the mutex) all of them at once without the
    // buffer lock; otherwise a half at a time under it, at the current size.
    void ClearPools(bool engineStopped);
    // The device pool zeroed; the caller holds the buffer lock.
    void ZeroDevicePool();

    static constexpr ULONG kAsioQueue = 2;

    UsbKovu* usb_ = nullptr;
    velmo::ChannelTable channels_{};

    PUCHAR devicePool_ = nullptr;
    ULONG devicePoolSize_ = 0;
    PUCHAR deviceHalves_[velmo::kDirections * velmo::kHalves] = {};
    PUCHAR wavePool_ = nullptr;
    ULONG wavePoolSize_ = 0;
    PUCHAR sharedPool_ = nullptr;
    PVOID sharedUserAddress_ = nullptr;  // the one user-mode mapping, null when unmapped
    ULONG sharedPoolSize_ = 0;
    PMDL sharedMdl_ = nullptr;
    ULONG asioHalf_ = 0;
    velmo::HalfBuffer waveHalves_[velmo::kDirections][velmo::kHalves] = {};

    ULONG passthrough_ = 0;
    ULONG streaming_ = 0;
    ULONG resumeStreaming_ = 0;
    ULONG latencyCode_ = kInitialLatencyCode;
    ULONG rate_ = kInitialRate;
    velmo::DeviceSettingsBlock settings_{};

    KSPIN_LOCK bufferLock_;
    KIRQL bufferLockIrql_ = PASSIVE_LEVEL;
    // The third carries the ASIO driver's output from capture to playback
    // processing; the first two are created and destroyed only.
    velmo::Queue queues_[kQueues];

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

    KMUTEX mutex_;
    ClientChangeHook clientChangeHook_ = nullptr;
    void* clientChangeContext_ = nullptr;
};
