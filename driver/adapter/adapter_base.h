// AdapterCommon: the generic half of the adapter. It owns the object's identity
// and reference count (the port class aggregation model), its place in the
// device stack, the power state, the buffer-sink table and the registry
// access. Every device operation it answers in one way, as not
// served (see below), for a device-specific adapter to override. Never
// instantiated on its own: AdapterKovu derives from it.
//
// Contexts: passive level, except CallBufferSink (dispatch level, from the
// engine inside LockBuffers) and the reference counting (any level). The base
// takes no lock of its own and never waits.
#pragma once

#include "driver/adapter/adapter_common.h"
#include "platform/km/pool.h"

class AdapterCommon : public IAdapterCommon,
                      public IAdapterPowerManagement,
                      public INonDelegatingUnknown,
                      public km::PoolObject {
public:
    static constexpr ULONG kBufferSinks = 3;
    static constexpr ULONG kClientEvents = 3;

    // `outerUnknown` null: the object is its own outer unknown.
    explicit AdapterCommon(PUNKNOWN outerUnknown);
    virtual ~AdapterCommon();
    AdapterCommon(const AdapterCommon&) = delete;
    AdapterCommon& operator=(const AdapterCommon&) = delete;

    // The identity NewAdapterCommon hands out: an IUnknown whose calls are the
    // non-delegating ones below.
    PUNKNOWN NonDelegatingUnknown() { return &inner_; }

    // INonDelegatingUnknown
    LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // IUnknown of both faces forwards to the outer unknown.
    VELMO_DELEGATE_UNKNOWN(outer_)

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // IAdapterCommon served here: the object's identity and its fixed facts,
    // the buffer sinks and the registry; the client events as none.
    NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override;
    ULONG IsVistaOrLater() override { return vista_; }
    ULONG GetInputChannels() override { return 2; }
    ULONG GetOutputChannels() override { return 2; }
    ULONG GetBytesPerSample() override { return 4; }
    ULONG SetBufferSink(ULONG index, PSTREAMBUFFERSINK sink) override;
    void CallBufferSink(ULONG index, ULONG argument) override;
    LONG WaveStreamOpened() override { return InterlockedIncrement(&openWaveStreams_); }
    LONG WaveStreamClosed() override { return InterlockedDecrement(&openWaveStreams_); }
    ULONG RegisterClientEvent(ULONG operation, ULONG index, HANDLE handle, PFILE_OBJECT fileObject) override;
    PKEVENT GetClientEvent(ULONG index) override;
    void SignalClientEvent(ULONG index) override;
    NTSTATUS ReadRegistryValue(PCWSTR name, PVOID buffer, ULONG capacity, PULONG resultLength) override;
    NTSTATUS WriteRegistryValue(PCWSTR name, ULONG type, PVOID data, ULONG size) override;

    // IAdapterCommon not served here: the device's own operations, which a
    // device-specific adapter overrides. Each changes nothing and says that
    // nothing was done in the form of its result - kNotServed for a status, 0
    // for a done/refused answer, a count or a value, null for a pointer - and
    // never success, so that a caller that looks is not told an unserved
    // request was carried out.
    static constexpr NTSTATUS kNotServed = STATUS_NOT_IMPLEMENTED;
    ULONG HasMidi() override { return 0; }
    void FillPlaybackBuffer(ULONG) override {}
    void ProcessCaptureBuffer(ULONG) override {}
    void OutputReady(ULONG) override {}
    void BufferSwitched(ULONG, ULONG) override {}
    void LockBuffers() override {}
    void UnlockBuffers() override {}
    ULONG GetBufferFrames() override { return 0; }
    ULONG GetLatencyCode() override { return 0; }
    ULONG SetLatencyCode(ULONG, ULONG) override { return 0; }
    ULONG AnyClientActive() override { return 0; }
    ULONG GetCurrentRate() override { return 0; }
    ULONG ChangeSampleRate(ULONG, ULONG) override { return 0; }
    ULONG NormalizeSampleRate(ULONG) override { return 0; }
    void SetPassthrough(ULONG) override {}
    void OnMidiInPacket(ULONG, const ULONG*) override {}
    NTSTATUS SetChannelBuffer(ULONG, ULONG, ULONG, ULONG, ULONG, PVOID) override { return kNotServed; }
    velmo::ChannelRecord* GetChannelRecord(ULONG, ULONG, ULONG) override { return nullptr; }
    PVOID GetDeviceBuffer(ULONG, ULONG) override { return nullptr; }
    velmo::HalfBuffer* GetClientBuffer(ULONG, ULONG) override { return nullptr; }
    NTSTATUS SetClientRunState(ULONG, ULONG, ULONG, ULONG) override { return kNotServed; }
    NTSTATUS EnableClientChannels(ULONG, ULONG, ULONG, ULONG, ULONG) override { return kNotServed; }
    void SetClientHalf(ULONG, ULONG, ULONG) override {}
    void ClearClientCapture(ULONG, ULONG) override {}
    void ClearAllBuffers() override {}
    void ClearDeviceBuffers() override {}
    MixingEngine* Engine() override { return nullptr; }
    NTSTATUS OnFileClose(PFILE_OBJECT) override { return kNotServed; }
    NTSTATUS GetSettings(velmo::DeviceSettingsBlock*) override { return kNotServed; }
    NTSTATUS ApplySettings(const velmo::DeviceSettingsBlock*) override { return kNotServed; }
    NTSTATUS GetStatus(velmo::DeviceStatusBlock*) override { return kNotServed; }
    NTSTATUS SaveSettings() override { return kNotServed; }
    NTSTATUS ExchangeClientPointers(ULONG, velmo::DeviceControlRecord*) override { return kNotServed; }
    NTSTATUS MapSharedBuffer(ULONG, velmo::DeviceControlRecord*, PFILE_OBJECT) override { return kNotServed; }
    NTSTATUS RegisterMidiClient(IMidiInClient*, PULONG) override { return kNotServed; }
    NTSTATUS UnregisterMidiClient(IMidiInClient*) override { return kNotServed; }
    NTSTATUS QueueMidiOutWord(ULONG) override { return kNotServed; }
    LONG MidiCaptureOpened() override { return 0; }
    LONG MidiCaptureClosed() override { return 0; }
    LONG MidiRenderOpened() override { return 0; }
    LONG MidiRenderClosed() override { return 0; }
    ULONG IsMidiOutQueueEmpty() override { return 0; }
    ULONG GetDeviceIds(PULONG, PULONG, PULONG) override { return 0; }
    ULONG IsDfuOnly() override { return 0; }
    NTSTATUS DfuRequest(velmo::DfuRecord*) override { return kNotServed; }

protected:
    // Whether a wave stream is open: counted open, or registered as a sink.
    bool AnyWaveStreamOpen() const;

    PDEVICE_OBJECT FunctionalDevice() const { return functionalDevice_; }
    PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
    PDEVICE_OBJECT LowerDevice() const { return lowerDevice_; }
    LONG PowerState() const { return powerState_; }
    void SetPowerState(LONG state) { powerState_ = state; }
    void MarkPoweredDown() { poweredDown_ = 1; }

private:
    // The non-delegating face as a real IUnknown, so that the identity handed
    // out is called through its own type.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(AdapterCommon& owner) : owner_(owner) {}
        LONG QueryInterface(REFIID iid, PVOID* object) override {
            return owner_.NonDelegatingQueryInterface(iid, object);
        }
        ULONG AddRef() override { return owner_.NonDelegatingAddRef(); }
        ULONG Release() override { return owner_.NonDelegatingRelease(); }

    private:
        AdapterCommon& owner_;
    };

    // Opens the "Settings" subkey of the driver key with `access`.
    NTSTATUS OpenSettingsKey(ACCESS_MASK access, PREGISTRYKEY* driverKey, PREGISTRYKEY* settingsKey);

    InnerUnknown inner_;
    PUNKNOWN outer_;
    LONG references_ = 0;

    PDEVICE_OBJECT functionalDevice_ = nullptr;
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    PDEVICE_OBJECT lowerDevice_ = nullptr;
    LONG powerState_ = PowerDeviceD0;
    ULONG poweredDown_ = 0;
    PSTREAMBUFFERSINK bufferSinks_[kBufferSinks] = {};
    LONG openWaveStreams_ = 0;
    ULONG vista_ = 0;
};
