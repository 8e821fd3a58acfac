// One open playback or capture stream of the wave filter. Three interfaces on
// one object: the cyclic wave stream the port drives (IMiniportWaveCyclicStream),
// the DMA channel through which the port reaches the stream's buffer
// (IDmaChannel; there is no real DMA, the buffer is ordinary non-paged
// memory), and IStreamBufferSink, through which the adapter hands the stream
// one half-buffer at a time.
//
// The buffer is a double buffer of exactly two halves, each one device
// half-buffer (the adapter's GetBufferFrames) in the stream's own format.
// While the stream runs, the adapter calls ServiceBuffer once per device
// half-buffer from the isochronous completion path; each call converts one
// half between the stream's format and the adapter's 32-bit wave-client half
// and notifies the port through the stream's service group. The position the
// port sees jumps between 0 and one half, one step per call.
//
// Contexts:
//  - ServiceBuffer runs at DISPATCH_LEVEL under the adapter's buffer lock (and
//    the engine's direction lock); it never waits or allocates, and touches
//    only the halves, the counters and the adapter's client half.
//  - GetPosition, SystemAddress, BufferSize and the copies may be called at
//    any level up to DISPATCH_LEVEL; everything else at passive level.
//  - The buffer and its half records change only under the adapter's buffer
//    lock, so a ServiceBuffer that runs while the port reallocates (a paused
//    stream keeps its sink) never sees a half-built or freed half.
//  - SetBufferSink is the handshake: once the stream has cleared its sink, the
//    adapter makes no further ServiceBuffer call.
//
// Lifetime: created by MiniportWave::NewStream, which hands out the stream and
// DMA channel interfaces and the service group; the last release destroys
// it. The stream holds its miniport and its port with a reference each.
#pragma once

#include <atomic>

#include "driver/adapter/adapter_common.h"
#include "driver/common/sample_format.h"
#include "driver/wave/miniport_wave.h"
#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"

namespace velmo {

// The state's name, for tests and messages ("STOP", "ACQUIRE", "PAUSE", "RUN").
const char* StateName(KSSTATE state);

class MiniportWaveStream final : public IMiniportWaveCyclicStream,
                                 public IDmaChannel,
                                 public IStreamBufferSink,
                                 public km::PoolObject {
public:
    static constexpr ULONG kMaximumBufferSize = 0x17000;  // 94208

    // Creation for NewStream: a zeroed non-paged object with one reference,
    // the miniport and port kept, `format` set, its buffer allocated (a failed
    // allocation leaves it without one), its service group made. On success
    // `stream` holds the creation reference and `serviceGroup` a reference for
    // the caller, and the stream occupies its miniport's slot; on failure both
    // are null and nothing is left behind. `format` must have passed
    // ValidateFormat and stays the port's for the stream's life.
    static NTSTATUS Create(MiniportWaveStream** stream, MiniportWave* miniport, ULONG pin, BOOLEAN capture,
                           const KSDATAFORMAT* format, PSERVICEGROUP* serviceGroup);

    // IUnknown of all three interfaces: IUnknown and IMiniportWaveCyclicStream
    // give the stream interface, IDmaChannel the DMA channel, IStreamBufferSink
    // the buffer sink; anything else STATUS_INVALID_PARAMETER and null.
    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IMiniportWaveCyclicStream. SetFormat: STATUS_INVALID_DEVICE_REQUEST in
    // RUN; STATUS_INVALID_PARAMETER for a format it cannot read (too short for
    // its wave format, no channels, frames thinner than a byte per sample)
    // and for a rate the adapter cannot take now; the old format then stays.
    NTSTATUS SetFormat(const KSDATAFORMAT* dataFormat) override;
    ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
    void Silence(PVOID buffer, ULONG byteCount) override;

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS* physicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override { return bufferSize_; }
    ULONG MaximumBufferSize() override { return kMaximumBufferSize; }
    ULONG AllocatedBufferSize() override { return bufferSize_; }
    ULONG BufferSize() override { return bufferSize_; }
    void SetBufferSize(ULONG bufferSize) override;
    PVOID SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS PhysicalAddress(PHYSICAL_ADDRESS* physicalAddress) override;
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

    // IStreamBufferSink; the argument is not used.
    NTSTATUS ServiceBuffer(ULONG argument) override;

    IMiniportWaveCyclicStream* streamInterface() { return this; }
    IDmaChannel* dmaChannelInterface() { return this; }
    ULONG pin() const { return pin_; }
    ULONG rate() const { return rate_; }
    KSSTATE state() const { return state_; }

private:
    MiniportWaveStream(MiniportWave* miniport, ULONG pin, BOOLEAN capture);
    ~MiniportWaveStream();

    IAdapterCommon* adapter() const { return miniport_ ? miniport_->adapter() : nullptr; }
    void enterRun(IAdapterCommon& common);
    static NTSTATUS checkFormat(IAdapterCommon& common, const KSDATAFORMAT* dataFormat, const WAVEFORMATEX& wave);
    void enableChannels(ULONG enable);

    std::atomic<LONG> references_{1};
    MiniportWave* miniport_ = nullptr;  // counted
    PPORTWAVECYCLIC port_ = nullptr;    // counted
    ULONG pin_ = 0;                     // 0 or 2
    ULONG direction_ = 0;               // 0 playback, 1 capture
    BOOLEAN capture_ = FALSE;

    // The current format.
    ULONG rate_ = 0;
    ULONG channels_ = 0;
    const KSDATAFORMAT* format_ = nullptr;  // the port's, not owned
    USHORT formatTag_ = 0;

    KSSTATE state_ = KSSTATE_STOP;
    // Counted among the adapter's open wave streams (from the end of Create).
    bool counted_ = false;
    // Read by GetPosition while ServiceBuffer updates them: atomics, relaxed,
    // as plain as the fields they stand for.
    std::atomic<UCHAR> running_{0};
    std::atomic<ULONG> position_{0};  // bytes, the last reported

    PUCHAR buffer_ = nullptr;  // owned, pool tag "rGoJ"
    ULONG bufferSize_ = 0;     // what the port sees; never above what was allocated
    // ServiceBuffer calls since the stream last entered RUN or STOP.
    std::atomic<ULONG> halfCounter_{0};
    PSERVICEGROUP serviceGroup_ = nullptr;  // owned reference

    ULONG deviceBytesPerHalf_ = 0;
    ULONG deviceBufferSize_ = 0;  // both halves
    ULONG deviceBytesPerSample_ = 0;
    ULONG streamBytesPerHalf_ = 0;
    ULONG streamBufferSize_ = 0;  // both halves
    ULONG streamBytesPerSample_ = 0;
    HalfBuffer halves_[2] = {};
};

}  // namespace velmo
