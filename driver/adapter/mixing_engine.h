// MixingEngine: the adapter's mixing and routing engine, between the device
// side (client 0, the isochronous engine), the wave streams (client 1) and the
// ASIO driver (client 2). Once per device half-buffer it mixes the wave
// client's playback half and the ASIO output carried over in its queue into
// the device's playback half, hands the device's capture half and the
// loop-backs to the capturing clients, queues the ASIO output, flips the ASIO
// half and wakes the ASIO driver. Around that: the operations that attach,
// place and detach clients, and starting and stopping the USB streaming engine
// as the first client arrives and the last one leaves.
//
// Owns: the channel table; the device, wave and shared pools (allocated once
// by Allocate, freed by the destructor) and the records laid over them; the
// ASIO half and the ASIO queue; the routing (passthrough, capture enable, the
// two loop-backs); the streaming and resume flags; the buffer lock and the
// streaming mutex. Borrows: the adapter, for the half-buffer size, the buffer
// sinks and the client events; the USB layer (AttachUsb), to start and stop it.
//
// The shared pool is the ASIO driver's memory. Whoever maps it into the
// client's process (the map property) describes SharedPool() and
// SharedPoolSize() to the kernel, reports the address it mapped them at with
// AttachClientView, and calls DetachClientView before it unmaps. The engine
// translates the client's channel addresses from that view and refuses them
// while none is attached.
//
// Contexts. FillPlaybackBuffer, ProcessCaptureBuffer, BufferSwitched and
// SetClientHalf run at dispatch level inside LockBuffers (the isochronous
// completions, and the wave streams' ServiceBuffer called from there); they
// never wait and their work is bounded by the two channels and three clients.
// Everything else runs at passive level, never inside LockBuffers: record
// changes take the buffer lock for a few stores, so the per-half operations
// never see half of a view, and pools are zeroed one half per hold of it.
// The streaming mutex serialises the USB engine's start and stop (each
// client's channel change together with the decision it leads to), the
// transfer-size recomputation and the power transitions; it is never taken at
// dispatch level, and a stopping USB engine is waited for under it.
// Only Allocate allocates.
#pragma once

#include <atomic>

#include "common/device_control.h"
#include "driver/adapter/channel_table.h"
#include "driver/common/queue.h"
#include "platform/km/dispatcher.h"
#include "platform/km/spin_lock.h"

struct IAdapterCommon;
class UsbKovu;

class MixingEngine {
public:
    // Blocks of the ASIO queue: one half in flight, one being filled.
    static constexpr ULONG kQueueBlocks = 2;

    // `adapter` outlives the engine; nothing is called on it before Allocate.
    explicit MixingEngine(IAdapterCommon& adapter);
    ~MixingEngine();
    MixingEngine(const MixingEngine&) = delete;
    MixingEngine& operator=(const MixingEngine&) = delete;

    // The three pools, zeroed and laid out, and the ASIO queue.
    // STATUS_INSUFFICIENT_RESOURCES when any is missing (the destructor frees
    // what was taken); STATUS_INVALID_DEVICE_STATE when called twice.
    NTSTATUS Allocate();
    // Whether Allocate has taken any pool, whatever it returned.
    bool Allocated() const { return devicePool_ || wavePool_ || sharedPool_; }
    // The USB streaming engine it starts and stops; null detaches it, which
    // the owner does, with streaming stopped, before deleting the USB layer.
    void AttachUsb(UsbKovu* usb) { usb_ = usb; }
    // That USB layer (null before it is attached), for what its engine counted.
    const UsbKovu* Usb() const { return usb_; }

    // Per half-buffer, dispatch level inside LockBuffers.
    void FillPlaybackBuffer(ULONG half);
    void ProcessCaptureBuffer(ULONG half);
    // Record set [0 if which is 0, else 1][which] moves to `half` from a fresh count.
    void BufferSwitched(ULONG which, ULONG half);
    // The active records of [direction][client] move to `half` from a fresh count.
    void SetClientHalf(ULONG direction, ULONG client, ULONG half);

    // The buffer lock: taken around every half switch by the USB layer,
    // raising to dispatch level; UnlockBuffers restores the level it found.
    void LockBuffers();
    void UnlockBuffers();

    // Clients attaching and detaching, passive level. Out-of-range indices
    // change nothing; every one returns STATUS_SUCCESS.
    NTSTATUS SetChannelBuffer(ULONG client, ULONG capture, ULONG channel, ULONG half, ULONG stride, PVOID address);
    NTSTATUS EnableClientChannels(ULONG client, ULONG capture, ULONG count, ULONG enable);
    NTSTATUS SetClientRunState(ULONG client, ULONG playbackMask, ULONG captureMask, ULONG run);
    void ClearClientCapture(ULONG client, ULONG channel);

    // The table and the pools.
    ULONG AnyClientActive() const;
    velmo::ChannelRecord* GetChannelRecord(ULONG direction, ULONG client, ULONG channel);
    PVOID GetDeviceBuffer(ULONG direction, ULONG half) const;
    velmo::HalfBuffer* GetClientBuffer(ULONG direction, ULONG half);
    // The device, wave and (while a client view is attached) shared pools,
    // under the streaming mutex.
    void ClearAllBuffers();
    void ClearDeviceBuffers();
    // The frame count of the wave client's half-buffer records.
    void SetClientFrames(ULONG frames);

    // Routing, passive level. Passthrough: playback takes the wave samples
    // alone. The settings words at offsets 64 (capture enable), 68 (wave
    // loop-back) and 72 (ASIO loop-back) are taken from `settings`.
    void SetPassthrough(bool on) { passthrough_.store(on ? 1 : 0, std::memory_order_relaxed); }
    bool Passthrough() const { return passthrough_.load(std::memory_order_relaxed) != 0; }
    void SetRouting(const velmo::DeviceSettingsBlock& settings);

    // The shared pool and the client's view of it, passive level.
    PUCHAR SharedPool() const { return sharedPool_; }
    ULONG SharedPoolSize() const { return sharedPoolSize_; }
    // The address the pool is mapped at in the client's process. There is one
    // view at a time: false, and nothing changed, while one is attached or
    // for a null address.
    bool AttachClientView(PVOID userAddress);
    void DetachClientView() { sharedUserAddress_ = nullptr; }
    bool ClientViewAttached() const { return sharedUserAddress_ != nullptr; }

    // The USB streaming engine, under the streaming mutex, passive level.
    // Starts (run non-zero) or stops (run 0) it while no client is active;
    // with a client active the clients' own changes decide. Failures leave
    // the streaming flag as it was, so a later start retries.
    void StartStopStreaming(ULONG run);
    bool Streaming() const { return streaming_ != 0; }
    // The USB layer's transfer sizes for the current rate and frame count:
    // it stops what runs and restarts it. A failed restart leaves the engine
    // idle, so the next start runs.
    void RecomputeTransferSizes();
    // The device leaves D0: what streams stops and resumes at PowerUp. A
    // client arriving meanwhile is streamed for at PowerUp too.
    void PowerDown();
    void PowerUp();

    // Called under the streaming mutex between a client's channel change and
    // the decision it leads to (EnableClientChannels, SetClientRunState):
    // where another client's change could fall if the two were not one step.
    // Null in use; tests place another client's call there. Passive level.
    using ClientChangeHook = void (*)(void* context);
    void SetClientChangeHook(ClientChangeHook hook, void* context) {
        clientChangeHook_ = hook;
        clientChangeContext_ = context;
    }

private:
    ULONG Frames() const;
    void LayOutPools();
    // A record joins (value 1) or leaves (0) the exchange, from half 0 with
    // fresh fill counts; the last record of a direction to leave clears the
    // device's halves of that direction.
    void SetChannelActive(ULONG direction, ULONG client, ULONG channel, ULONG value);
    // Under the mutex, after a client's change: starts the engine when the
    // change made the first client active, stops it when none is left.
    void StreamForClients(bool wasActive);
    void StartEngine();
    void StopEngine();
    // Whether a wave or ASIO record of `direction` is active.
    bool DirectionActive(ULONG direction) const;
    // The device's two halves of `direction` zeroed at the current size, each
    // under the buffer lock; the caller does not hold it.
    void ZeroDeviceDirection(ULONG direction);
    // An address in the client's view of the shared pool as the driver's,
    // when a view is attached and a view of `stride` over the largest
    // half-buffer lies inside it; false otherwise.
    bool TranslateSharedAddress(PVOID address, ULONG stride, LONG** translated) const;
    void ZeroSharedPool();
    // The pools zeroed. With the USB engine stopped (under the mutex) all at
    // once without the buffer lock; otherwise a half at a time under it, at
    // the current size.
    void ClearPools(bool engineStopped);

    IAdapterCommon& adapter_;
    UsbKovu* usb_ = nullptr;
    velmo::ChannelTable channels_{};

    PUCHAR devicePool_ = nullptr;
    ULONG devicePoolSize_ = 0;
    PUCHAR deviceHalves_[velmo::kDirections * velmo::kHalves] = {};
    PUCHAR wavePool_ = nullptr;
    ULONG wavePoolSize_ = 0;
    velmo::HalfBuffer waveHalves_[velmo::kDirections][velmo::kHalves] = {};
    PUCHAR sharedPool_ = nullptr;
    ULONG sharedPoolSize_ = 0;
    PVOID sharedUserAddress_ = nullptr;  // the client's view, null when none is attached
    ULONG asioHalf_ = 0;
    velmo::Queue asioQueue_;

    // Changed by control requests while the per-half operations read them:
    // each word on its own, read once per half.
    std::atomic<ULONG> passthrough_{0};
    std::atomic<ULONG> captureEnabled_{0};
    std::atomic<ULONG> waveLoopback_{0};
    std::atomic<ULONG> asioLoopback_{0};

    ULONG streaming_ = 0;        // the USB engine was started by this engine
    ULONG resumeStreaming_ = 0;  // start it when the device is back in D0
    bool deviceOff_ = false;     // the device is out of D0

    KSPIN_LOCK bufferLock_;
    KIRQL bufferLockIrql_ = PASSIVE_LEVEL;
    KMUTEX mutex_;
    ClientChangeHook clientChangeHook_ = nullptr;
    void* clientChangeContext_ = nullptr;
};
