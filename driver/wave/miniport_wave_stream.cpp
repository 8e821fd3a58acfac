// The wave stream: creation and destruction, format, state, position, the DMA
// channel over its double buffer, and the per-half service.
//
// Passive level except ServiceBuffer (dispatch level, under the adapter's
// buffer lock) and the operations the header names. Allocates only in
// Create and AllocateBuffer; ServiceBuffer allocates nothing and never waits.
#include "driver/wave/miniport_wave_stream.h"

#include <cstring>
#include <limits>

#include "driver/adapter/channel_table.h"
#include "driver/wave/wave_formats.h"

namespace velmo {

namespace {

constexpr ULONG kObjectTag = km::tag("PcCr");
constexpr ULONG kBufferTag = km::tag("rGoJ");

// 100-nanosecond units per second.
constexpr LONGLONG kUnitsPerSecond = 10000000;

// What entering each state does. Leaving RUN, in this order: clear the
// running flag, clear the adapter's buffer sink (STOP), disable the wave
// client's channels, reset the half counter (STOP). Entering RUN: see
// enterRun for the order.
struct StateEntry {
    KSSTATE state;
    const char* name;
    enum class Sink { Keep, Set, Clear } sink;
    ULONG channels;  // enable (1) or disable (0)
    bool resetCounter;
    bool running;
};

constexpr StateEntry kStates[] = {
    {KSSTATE_STOP, "STOP", StateEntry::Sink::Clear, 0, true, false},
    {KSSTATE_ACQUIRE, "ACQUIRE", StateEntry::Sink::Keep, 0, false, false},
    {KSSTATE_PAUSE, "PAUSE", StateEntry::Sink::Keep, 0, false, false},
    {KSSTATE_RUN, "RUN", StateEntry::Sink::Set, 1, true, true},
};

constexpr const StateEntry* entryOf(KSSTATE state) {
    for (const StateEntry& entry : kStates)
        if (entry.state == state) return &entry;
    return nullptr;
}

}  // namespace

const char* StateName(KSSTATE state) {
    const StateEntry* entry = entryOf(state);
    return entry ? entry->name : "?";
}

// Creation and destruction ---------------------------------------------------------------

MiniportWaveStream::MiniportWaveStream(MiniportWave* miniport, ULONG pin, BOOLEAN capture)
    : miniport_(miniport), pin_(pin), direction_(capture ? kCapture : kPlayback), capture_(capture ? TRUE : FALSE) {
    miniport_->AddRef();
    port_ = miniport_->port();
    if (port_) port_->AddRef();
}

NTSTATUS MiniportWaveStream::Create(MiniportWaveStream** stream, MiniportWave* miniport, ULONG pin, BOOLEAN capture,
                                    const KSDATAFORMAT* format, PSERVICEGROUP* serviceGroup) {
    if (!stream || !serviceGroup || !miniport) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    *serviceGroup = nullptr;
    // Non-paged whatever the port asks for: the engine reaches the object at dispatch level.
    auto* created = new (NonPagedPool, kObjectTag) MiniportWaveStream(miniport, pin, capture);
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = created->SetFormat(format);
    if (NT_SUCCESS(status)) status = PcNewServiceGroup(&created->serviceGroup_, nullptr);
    if (!NT_SUCCESS(status)) {
        created->Release();
        return status;
    }
    created->serviceGroup_->AddRef();
    *serviceGroup = created->serviceGroup_;
    // From here until destruction the stream holds the rate and latency.
    created->counted_ = true;
    miniport->adapter()->WaveStreamOpened();
    miniport->occupySlot(created->direction_, created);
    *stream = created;
    return STATUS_SUCCESS;
}

MiniportWaveStream::~MiniportWaveStream() {
    if (IAdapterCommon* common = adapter()) {
        // Only a running stream has channels to give back; disabling an idle
        // one would disturb the clients that are running.
        if (state_ == KSSTATE_RUN) common->EnableClientChannels(kWaveClient, capture_, direction_, channels_, 0);
        common->SetBufferSink(direction_, nullptr);
        if (counted_) common->WaveStreamClosed();
        // A rule of the adapter's passthrough: a stream in a passthrough
        // format (only SetFormat can put it in one) ends passthrough as it closes.
        if (wave::isPassthroughTag(formatTag_)) common->SetPassthrough(0);
    }
    if (serviceGroup_) serviceGroup_->Release();
    serviceGroup_ = nullptr;
    if (miniport_) miniport_->vacateSlot(direction_, this);
    // While the miniport (and so the adapter and its buffer lock) is still held.
    FreeBuffer();
    if (port_) port_->Release();
    if (miniport_) miniport_->Release();
}

LONG MiniportWaveStream::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream) {
        *object = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (iid == IID_IDmaChannel) {
        *object = static_cast<IDmaChannel*>(this);
    } else if (iid == IID_IStreamBufferSink) {
        *object = static_cast<IStreamBufferSink*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG MiniportWaveStream::AddRef() { return ULONG(++references_); }

ULONG MiniportWaveStream::Release() {
    const LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

// Format and state -------------------------------------------------------------------------

// What NewStream checked, checked again for a later format: the conversions
// know only those widths, channel counts and frames. A passthrough format is
// PCM frames carried bit for bit under its own tag, so it is checked as PCM.
NTSTATUS MiniportWaveStream::checkFormat(IAdapterCommon& common, const KSDATAFORMAT* dataFormat,
                                         const WAVEFORMATEX& wave) {
    if (!wave::isPassthroughTag(wave.wFormatTag)) return wave::ValidateFormat(common, wave::kFormatLimits, dataFormat);
    KSDATAFORMAT header{};
    if (!wave::ReadHeader(dataFormat, &header)) return STATUS_INVALID_PARAMETER;
    alignas(8) UCHAR copy[wave::kExtensibleSize] = {};
    const ULONG size = header.FormatSize < sizeof copy ? header.FormatSize : ULONG(sizeof copy);
    std::memcpy(copy, dataFormat, size);
    WAVEFORMATEX asPcm = wave;
    asPcm.wFormatTag = WAVE_FORMAT_PCM;
    std::memcpy(copy + wave::kHeaderSize, &asPcm, sizeof asPcm);
    return wave::ValidateFormat(common, wave::kFormatLimits, reinterpret_cast<const KSDATAFORMAT*>(copy));
}

NTSTATUS MiniportWaveStream::SetFormat(const KSDATAFORMAT* dataFormat) {
    if (state_ == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    IAdapterCommon* common = adapter();
    if (!common) return STATUS_INVALID_DEVICE_STATE;
    // Every later format passes the checks the first one passed at NewStream:
    // the conversions know only those widths, channel counts and frames.
    WAVEFORMATEX wave{};
    if (!wave::ReadWaveFormat(dataFormat, &wave)) return STATUS_INVALID_PARAMETER;
    // A refusal keeps the old format, with the status a refused rate gives.
    if (!NT_SUCCESS(checkFormat(*common, dataFormat, wave))) return STATUS_INVALID_PARAMETER;
    // ValidateFormat ties the block to channels × bits, so these sizes are small.
    const ULONG bytesPerSample = wave.nBlockAlign / wave.nChannels;

    const ULONG rate = wave.nSamplesPerSec;
    // The other pin's stream holds the rate while it is open, running or
    // not: moving the device under it would play or record it at the wrong speed.
    const ULONG otherRate = miniport_->rateOfOtherStream(direction_);
    if (otherRate != 0 && otherRate != rate) return STATUS_INVALID_PARAMETER;
    // The adapter may refuse while other clients stream: the old format stays.
    // This stream's own hold on the rate does not keep it from moving a rate
    // that it alone holds, so it steps out of the count for the change.
    if (counted_) common->WaveStreamClosed();
    common->ChangeSampleRate(rate, 1);
    if (counted_) common->WaveStreamOpened();
    if (common->GetCurrentRate() != rate) return STATUS_INVALID_PARAMETER;

    format_ = dataFormat;
    formatTag_ = wave.wFormatTag;
    rate_ = rate;
    channels_ = wave.nChannels;
    const ULONG frames = common->GetBufferFrames();
    deviceBytesPerSample_ = common->GetBytesPerSample();
    streamBytesPerSample_ = bytesPerSample;
    deviceBytesPerHalf_ = kDeviceBytesPerSample * frames * channels_;
    deviceBufferSize_ = 2 * deviceBytesPerHalf_;
    streamBytesPerHalf_ = streamBytesPerSample_ * frames * channels_;
    streamBufferSize_ = 2 * streamBytesPerHalf_;
    // A failed allocation leaves the stream without buffer; the port sees size 0.
    AllocateBuffer(streamBufferSize_, nullptr);
    return STATUS_SUCCESS;
}

ULONG MiniportWaveStream::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    miniport_->setNotificationInterval(interval);
    if (framingSize) *framingSize = streamBytesPerHalf_;
    return miniport_->notificationInterval();
}

void MiniportWaveStream::enableChannels(ULONG enable) {
    adapter()->EnableClientChannels(kWaveClient, capture_, direction_, channels_, enable);
}

NTSTATUS MiniportWaveStream::SetState(KSSTATE state) {
    const StateEntry* entry = entryOf(state);
    if (!entry) return STATUS_INVALID_PARAMETER;
    if (state == state_) return STATUS_SUCCESS;
    IAdapterCommon* common = adapter();
    if (!common) return STATUS_INVALID_DEVICE_STATE;

    if (entry->running) {
        enterRun(*common);
    } else {
        running_.store(0, std::memory_order_relaxed);
        if (entry->sink == StateEntry::Sink::Clear) common->SetBufferSink(direction_, nullptr);
        // Only leaving RUN gives the channels back (stopping the device
        // streaming after the last client, waiting for the engine's drain);
        // STOP, ACQUIRE and PAUSE among themselves leave every client alone.
        if (state_ == KSSTATE_RUN) enableChannels(entry->channels);
        if (entry->resetCounter) halfCounter_.store(0, std::memory_order_relaxed);
    }
    state_ = state;
    return STATUS_SUCCESS;
}

// The device may already be streaming for another client, so the completion
// path can serve this stream from the moment its sink is in place. Hence:
// a fresh half count and the running flag first, under the buffer lock the
// services run in, so the first service after RUN handles half 1 and none
// counts against a count about to be reset; then the channels, which start
// the device for the first client; the sink last, so that no half the stream
// converts meets channels that are not yet active and is dropped.
void MiniportWaveStream::enterRun(IAdapterCommon& common) {
    common.LockBuffers();
    halfCounter_.store(0, std::memory_order_relaxed);
    running_.store(1, std::memory_order_relaxed);
    common.UnlockBuffers();
    enableChannels(1);
    common.SetBufferSink(direction_, this);
}

// Position ------------------------------------------------------------------------------------

NTSTATUS MiniportWaveStream::GetPosition(PULONG position) {
    if (!position) return STATUS_INVALID_PARAMETER;
    if (running_.load(std::memory_order_relaxed)) {
        const ULONG halves = halfCounter_.load(std::memory_order_relaxed);
        position_.store(halves % 2 == 1 ? streamBytesPerHalf_ : 0, std::memory_order_relaxed);
    }
    *position = position_.load(std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    if (!physicalPosition) return STATUS_INVALID_PARAMETER;
    const LONGLONG bytesPerSecond = LONGLONG(channels_) * streamBytesPerSample_ * rate_;
    if (bytesPerSecond == 0) return STATUS_INVALID_DEVICE_STATE;
    // value × 10^7 ÷ bytes per second, truncated toward zero, without the
    // intermediate product overflowing: whole seconds and the remainder apart.
    const LONGLONG value = *physicalPosition;
    const LONGLONG seconds = value / bytesPerSecond;
    const LONGLONG rest = value % bytesPerSecond * kUnitsPerSecond / bytesPerSecond;
    LONGLONG units = 0;
    if (__builtin_mul_overflow(seconds, kUnitsPerSecond, &units) || __builtin_add_overflow(units, rest, &units))
        units = value < 0 ? std::numeric_limits<LONGLONG>::min() : std::numeric_limits<LONGLONG>::max();
    *physicalPosition = units;
    return STATUS_SUCCESS;
}

void MiniportWaveStream::Silence(PVOID buffer, ULONG byteCount) {
    if (buffer) std::memset(buffer, 0, byteCount);
}

// DMA channel -----------------------------------------------------------------------------------

NTSTATUS MiniportWaveStream::AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS*) {
    FreeBuffer();
    IAdapterCommon* common = adapter();
    if (!common) return STATUS_INVALID_DEVICE_STATE;
    auto* memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, kBufferTag));
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    // A half the engine has not written yet (capture), or one the port has
    // not filled (playback), holds silence, never what the pool held before.
    std::memset(memory, 0, bufferSize);

    // Two halves of the adapter's frames per half in the stream's format; a
    // buffer the port asked smaller gets halves that fit inside it.
    const ULONG frameBytes = streamBytesPerSample_ * channels_;
    ULONG frames = frameBytes ? common->GetBufferFrames() : 0;
    if (frameBytes && ULONGLONG(frames) * frameBytes * 2 > bufferSize) frames = bufferSize / (2 * frameBytes);
    const ULONG halfBytes = frames * frameBytes;

    common->LockBuffers();
    buffer_ = memory;
    bufferSize_ = bufferSize;
    halves_[0] = {memory, channels_, streamBytesPerSample_, frames};
    halves_[1] = {memory + halfBytes, channels_, streamBytesPerSample_, frames};
    common->UnlockBuffers();
    return STATUS_SUCCESS;
}

void MiniportWaveStream::FreeBuffer() {
    IAdapterCommon* common = adapter();
    if (common) common->LockBuffers();
    PUCHAR memory = buffer_;
    halves_[0] = {};
    halves_[1] = {};
    buffer_ = nullptr;
    bufferSize_ = 0;
    if (common) common->UnlockBuffers();
    if (memory) ExFreePoolWithTag(memory, kBufferTag);
}

void MiniportWaveStream::SetBufferSize(ULONG bufferSize) {
    if (bufferSize <= bufferSize_) bufferSize_ = bufferSize;
}

PHYSICAL_ADDRESS MiniportWaveStream::PhysicalAddress(PHYSICAL_ADDRESS* physicalAddress) {
    // No real DMA: the system address stands for the physical one.
    const PHYSICAL_ADDRESS address{LONGLONG(reinterpret_cast<uintptr_t>(buffer_))};
    if (physicalAddress) *physicalAddress = address;
    return address;
}

void MiniportWaveStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    if (destination && source) std::memmove(destination, source, byteCount);
}

void MiniportWaveStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    if (destination && source) std::memmove(destination, source, byteCount);
}

// The per-half service, dispatch level under the adapter's buffer lock --------------------------

NTSTATUS MiniportWaveStream::ServiceBuffer(ULONG) {
    IAdapterCommon* common = adapter();
    if (!common || !serviceGroup_ || !port_) return STATUS_INVALID_PARAMETER;
    const ULONG halves = halfCounter_.load(std::memory_order_relaxed);
    // Half 1 first after RUN or STOP, then half 0, and so on: the port works
    // on the half the stream is not going to touch next.
    const ULONG half = halves % 2 == 0 ? 1 : 0;
    if (capture_) {
        if (const HalfBuffer* client = common->GetClientBuffer(kCapture, half)) ConvertCapture(halves_[half], *client);
        common->BufferSwitched(kWaveClient, half);
        port_->Notify(serviceGroup_);
    } else {
        port_->Notify(serviceGroup_);
        if (const HalfBuffer* client = common->GetClientBuffer(kPlayback, half))
            ConvertPlayback(*client, halves_[half]);
        common->SetClientHalf(kPlayback, kWaveClient, half);
    }
    halfCounter_.store(halves + 1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

}  // namespace velmo
