// IAdapterCommon: the adapter's private interface. Every miniport and stream of
// the driver does its device work through it, the USB layer calls back into it
// once per half-buffer, and the device-control property handler maps each
// request onto one of its operations. Also IStreamBufferSink, through which the
// adapter hands a wave stream its half-buffers, IMidiInClient, the receiver of
// incoming MIDI packets, and NewAdapterCommon, which creates the adapter.
//
// Contexts: operations run at passive level in the callers' threads unless
// marked otherwise. FillPlaybackBuffer, ProcessCaptureBuffer, BufferSwitched
// and SetClientHalf run at dispatch level inside LockBuffers/UnlockBuffers;
// OnMidiInPacket runs at dispatch level from the bulk IN completion. Operations
// that may refuse return 1 (done) or 0 (refused, nothing changed).
#pragma once

#include "common/device_control.h"
#include "driver/adapter/channel_table.h"
#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"

class MixingEngine;

inline constexpr IID IID_IAdapterCommon = com::guid("{77481FA0-1EF2-11D2-883A-0080C765647D}");
inline constexpr IID IID_IStreamBufferSink = com::guid("{4BF4F1A1-FFDE-41A7-B7EA-FE335EC80DAE}");

// A wave stream's side of the half-buffer exchange. Called at dispatch level
// under the adapter's buffer lock; must not wait.
struct IStreamBufferSink : IUnknown {
    virtual NTSTATUS ServiceBuffer(ULONG argument) = 0;

protected:
    ~IStreamBufferSink() = default;
};
using PSTREAMBUFFERSINK = IStreamBufferSink*;

// A MIDI input client (the MIDI miniport). The adapter calls it at dispatch
// level with each packet of the cable it was registered under; it must not wait.
// Not reference counted: a client unregisters before it goes away.
struct IMidiInClient {
    virtual void DispatchMidiIn(ULONG packet) = 0;

protected:
    ~IMidiInClient() = default;
};

// The operations in slot order. Slots without callers (the spare value and
// spare entry operations, the unused request and the channel-set operation)
// are left out; the remaining order is kept.
struct IAdapterCommon : IUnknown {
    virtual NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) = 0;
    virtual ULONG IsVistaOrLater() = 0;
    virtual ULONG HasMidi() = 0;

    // Mixing engine; dispatch level under LockBuffers.
    virtual void FillPlaybackBuffer(ULONG half) = 0;
    virtual void ProcessCaptureBuffer(ULONG half) = 0;
    virtual void OutputReady(ULONG value) = 0;
    virtual void BufferSwitched(ULONG which, ULONG half) = 0;
    // Acquires the buffer lock (raising to dispatch level); UnlockBuffers
    // restores the level it found.
    virtual void LockBuffers() = 0;
    virtual void UnlockBuffers() = 0;

    virtual ULONG GetInputChannels() = 0;
    virtual ULONG GetOutputChannels() = 0;
    virtual ULONG GetBytesPerSample() = 0;
    virtual ULONG GetBufferFrames() = 0;
    virtual ULONG GetLatencyCode() = 0;
    virtual ULONG SetLatencyCode(ULONG code, ULONG strict) = 0;
    virtual ULONG AnyClientActive() = 0;
    virtual ULONG GetCurrentRate() = 0;
    virtual ULONG ChangeSampleRate(ULONG rate, ULONG strict) = 0;
    virtual ULONG NormalizeSampleRate(ULONG rate) = 0;
    virtual void SetPassthrough(ULONG on) = 0;

    // Wave streams register here while they run; a non-null entry means a
    // stream is open. SetBufferSink takes the buffer lock (passive level, never
    // under LockBuffers), so once it has cleared an entry no call of
    // CallBufferSink reaches the old sink any more.
    virtual ULONG SetBufferSink(ULONG index, PSTREAMBUFFERSINK sink) = 0;
    virtual void CallBufferSink(ULONG index, ULONG argument) = 0;
    // Every open wave stream is counted from creation to destruction, running
    // or not: an open stream holds the rate and latency its buffer was made
    // for. Each returns the new count.
    virtual LONG WaveStreamOpened() = 0;
    virtual LONG WaveStreamClosed() = 0;

    virtual void OnMidiInPacket(ULONG cable, const ULONG* packet) = 0;

    virtual NTSTATUS SetChannelBuffer(ULONG client, ULONG capture, ULONG channel, ULONG half, ULONG stride,
                                      PVOID address) = 0;
    virtual velmo::ChannelRecord* GetChannelRecord(ULONG direction, ULONG client, ULONG channel) = 0;
    virtual PVOID GetDeviceBuffer(ULONG direction, ULONG half) = 0;
    virtual velmo::HalfBuffer* GetClientBuffer(ULONG direction, ULONG half) = 0;
    virtual NTSTATUS SetClientRunState(ULONG client, ULONG playbackMask, ULONG captureMask, ULONG run) = 0;
    virtual NTSTATUS EnableClientChannels(ULONG client, ULONG capture, ULONG index, ULONG count, ULONG enable) = 0;
    virtual void SetClientHalf(ULONG direction, ULONG client, ULONG half) = 0;
    virtual void ClearClientCapture(ULONG client, ULONG channel) = 0;
    virtual void ClearAllBuffers() = 0;
    virtual void ClearDeviceBuffers() = 0;
    // The mixing engine behind the operations above, for what works with it
    // as a whole rather than through one adapter operation: its shared pool
    // and the client's view of it, and the USB streaming engine's start and
    // stop with no client. Null when the adapter has none.
    virtual MixingEngine* Engine() = 0;

    // User-mode clients' events and file handles.
    virtual ULONG RegisterClientEvent(ULONG operation, ULONG index, HANDLE handle, PFILE_OBJECT fileObject) = 0;
    virtual PKEVENT GetClientEvent(ULONG index) = 0;
    virtual void SignalClientEvent(ULONG index) = 0;
    virtual NTSTATUS OnFileClose(PFILE_OBJECT fileObject) = 0;

    // Device control.
    virtual NTSTATUS GetSettings(velmo::DeviceSettingsBlock* block) = 0;
    virtual NTSTATUS ApplySettings(const velmo::DeviceSettingsBlock* block) = 0;
    virtual NTSTATUS GetStatus(velmo::DeviceStatusBlock* block) = 0;
    virtual NTSTATUS SaveSettings() = 0;
    virtual NTSTATUS ExchangeClientPointers(ULONG get, velmo::DeviceControlRecord* record) = 0;
    // `fileObject`: the request's file, which owns the mapping it makes.
    virtual NTSTATUS MapSharedBuffer(ULONG map, velmo::DeviceControlRecord* record, PFILE_OBJECT fileObject) = 0;

    // MIDI. The client reported at registration (0 or 1) is its cable number.
    // A packet word is the USB-MIDI event packet's four bytes as they lie in
    // memory: byte 0 (cable and code index) in the low-order byte. The first
    // registration starts the bulk transport; when it cannot, the status says
    // why and the client is not registered. Passive level.
    virtual NTSTATUS RegisterMidiClient(IMidiInClient* client, PULONG index) = 0;
    // Removes `client` from the table so no packet reaches it after the call;
    // the last one stops the transport. Passive level.
    virtual NTSTATUS UnregisterMidiClient(IMidiInClient* client) = 0;
    // Appends one packet to the send queue: STATUS_SUCCESS, or
    // STATUS_INSUFFICIENT_RESOURCES when the queue has no room. Up to dispatch level.
    virtual NTSTATUS QueueMidiOutWord(ULONG word) = 0;
    virtual LONG MidiCaptureOpened() = 0;
    virtual LONG MidiCaptureClosed() = 0;
    virtual LONG MidiRenderOpened() = 0;
    virtual LONG MidiRenderClosed() = 0;
    virtual ULONG IsMidiOutQueueEmpty() = 0;

    virtual ULONG GetDeviceIds(PULONG vendorId, PULONG productId, PULONG release) = 0;
    virtual ULONG IsDfuOnly() = 0;
    virtual NTSTATUS DfuRequest(velmo::DfuRecord* record) = 0;

    // Values under the "Settings" subkey of the device's driver key.
    virtual NTSTATUS ReadRegistryValue(PCWSTR name, PVOID buffer, ULONG capacity, PULONG resultLength) = 0;
    virtual NTSTATUS WriteRegistryValue(PCWSTR name, ULONG type, PVOID data, ULONG size) = 0;

protected:
    ~IAdapterCommon() = default;
};
using PADAPTERCOMMON = IAdapterCommon*;

// Creates the adapter (an AdapterKovu), zeroed in non-paged memory, holding one
// reference, and returns its non-delegating unknown. The class id is not
// examined; the object always lives in non-paged memory whatever pool type is
// asked for, because the engine touches it at dispatch level.
// STATUS_INSUFFICIENT_RESOURCES when the allocation fails. Passive level.
NTSTATUS NewAdapterCommon(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
