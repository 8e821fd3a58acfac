// AdapterKovu lifetime and plumbing: construction, Init (queues, pools, channel
// table, the UsbKovu, the stored settings), the destructor, the buffer lock, the pool
// operations, starting and stopping the USB streaming engine, and the power
// transitions.
//
// Passive level, except LockBuffers/UnlockBuffers and the pool look-ups
// (any level up to dispatch). The mutex is taken here for streaming start and
// stop, for power transitions and for ClearAllBuffers (whose extent depends
// on whether the engine streams), never at dispatch level. Only Init allocates.
#include "driver/adapter/adapter_kovu.h"

#include "platform/km/rtl.h"

namespace {

constexpr ULONG kObjectTag = km::tag("PcCr");
constexpr ULONG kBufferTag = km::tag("rGoJ");

PUCHAR allocatePool(ULONG size) {
    auto* pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag));
    if (pool) RtlZeroMemory(pool, size);
    return pool;
}

void freePool(PUCHAR& pool) {
    if (pool) ExFreePoolWithTag(pool, kBufferTag);
    pool = nullptr;
}

}  // namespace

AdapterKovu::AdapterKovu(PUNKNOWN outerUnknown) : AdapterCommon(outerUnknown) {
    // Ready before Init so that a failed or missing Init still leaves every
    // operation safe to call.
    KeInitializeSpinLock(&bufferLock_);
    km::setLockRank(&bufferLock_, km::LockRank::AdapterBuffers);
    KeInitializeSpinLock(&midiLock_);
    KeInitializeMutex(&midiMutex_, 0);
    KeInitializeMutex(&mutex_, 0);
}

AdapterKovu::~AdapterKovu() {
    if (usb_) {
        usb_->StopIsochronous();
        usb_->CloseStreamingInterfaces();
        delete usb_;
        usb_ = nullptr;
    }
    freePool(devicePool_);
    freePool(wavePool_);
    freePool(sharedPool_);
    for (velmo::Queue& queue : queues_) queue.Clear();
}

NTSTATUS AdapterKovu::Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) {
    // Once per object: a second Init would orphan the pools and the USB device.
    if (usb_ || devicePool_ || wavePool_ || sharedPool_) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = AdapterCommon::Init(resourceList, deviceObject);
    if (!NT_SUCCESS(status)) return status;

    for (PUCHAR& half : deviceHalves_) half = nullptr;
    devicePoolSize_ = 0;
    wavePoolSize_ = 0;
    passthrough_ = 0;
    streaming_ = 0;
    resumeStreaming_ = 0;
    latencyCode_ = kInitialLatencyCode;
    rate_ = kInitialRate;

    // Not keeping a queue would silently drop the ASIO driver's output later;
    // a start without one fails as any other allocation failure does.
    for (velmo::Queue& queue : queues_)
        if (!queue.Allocate(kQueueBlocks)) return STATUS_INSUFFICIENT_RESOURCES;

    const ULONG poolSize = GetBytesPerSample() * velmo::kPoolFramesPerHalf * velmo::kChannels * 4;
    devicePool_ = allocatePool(poolSize);
    if (!devicePool_) return STATUS_INSUFFICIENT_RESOURCES;
    devicePoolSize_ = poolSize;
    wavePool_ = allocatePool(poolSize);
    if (!wavePool_) return STATUS_INSUFFICIENT_RESOURCES;
    wavePoolSize_ = poolSize;
    LayOutPools();

    sharedUserAddress_ = nullptr;
    sharedMdl_ = nullptr;
    asioHalf_ = 0;
    sharedPool_ = allocatePool(poolSize);
    if (!sharedPool_) return STATUS_INSUFFICIENT_RESOURCES;
    sharedPoolSize_ = poolSize;

    for (IMidiInClient*& client : midiClients_) client = nullptr;
    midiClientCount_ = 0;
    midiCaptureStreams_ = 0;
    midiRenderStreams_ = 0;

    usb_ = new (NonPagedPool, kObjectTag) UsbKovu(deviceObject, PhysicalDevice(), LowerDevice(), this);
    if (!usb_) return STATUS_INSUFFICIENT_RESOURCES;
    status = usb_->Init();
    if (!NT_SUCCESS(status)) return status;

    // A device waiting for new firmware has no audio function to set up.
    if (!IsDfuOnly()) LoadSettings();
    return STATUS_SUCCESS;
}

void AdapterKovu::LayOutPools() {
    for (ULONG direction = 0; direction < velmo::kDirections; ++direction) {
        for (ULONG half = 0; half < velmo::kHalves; ++half) {
            const ULONG offset = velmo::poolHalfOffset(direction, half);
            deviceHalves_[direction * velmo::kHalves + half] = devicePool_ + offset;
            for (ULONG channel = 0; channel < velmo::kChannels; ++channel) {
                // Interleaved stereo: channel c starts c samples in, every other sample is its.
                velmo::ChannelRecord& device = channels_.records[direction][velmo::kDeviceClient][channel];
                device.half[half] = {reinterpret_cast<LONG*>(devicePool_ + offset) + channel, velmo::kChannels};
                device.active = 1;
                velmo::ChannelRecord& wave = channels_.records[direction][velmo::kWaveClient][channel];
                wave.half[half] = {reinterpret_cast<LONG*>(wavePool_ + offset) + channel, velmo::kChannels};
                wave.active = 0;
            }
            waveHalves_[direction][half] = {wavePool_ + offset, velmo::kChannels, GetBytesPerSample(),
                                            GetBufferFrames()};
        }
    }
}

// Device identity ------------------------------------------------------------------

ULONG AdapterKovu::HasMidi() { return usb_ && usb_->HasBulkPipes() ? 1 : 0; }

ULONG AdapterKovu::IsDfuOnly() { return usb_ ? usb_->IsDfuOnly() : 0; }

ULONG AdapterKovu::GetDeviceIds(PULONG vendorId, PULONG productId, PULONG release) {
    return usb_ && usb_->QueryDeviceIds(vendorId, productId, release) ? 1 : 0;
}

// Buffer lock ------------------------------------------------------------------------

void AdapterKovu::LockBuffers() {
    KIRQL old;
    KeAcquireSpinLock(&bufferLock_, &old);
    bufferLockIrql_ = old;
}

void AdapterKovu::UnlockBuffers() { KeReleaseSpinLock(&bufferLock_, bufferLockIrql_); }

// Pools and channel table -------------------------------------------------------------

ULONG AdapterKovu::AnyClientActive() {
    for (ULONG client = velmo::kWaveClient; client < velmo::kClients; ++client) {
        for (ULONG channel = 0; channel < GetOutputChannels() && channel < velmo::kChannels; ++channel)
            if (channels_.records[velmo::kPlayback][client][channel].active) return 1;
        for (ULONG channel = 0; channel < GetInputChannels() && channel < velmo::kChannels; ++channel)
            if (channels_.records[velmo::kCapture][client][channel].active) return 1;
    }
    return 0;
}

velmo::ChannelRecord* AdapterKovu::GetChannelRecord(ULONG direction, ULONG client, ULONG channel) {
    if (direction >= velmo::kDirections || client >= velmo::kClients || channel >= velmo::kChannels) return nullptr;
    return &channels_.records[direction][client][channel];
}

PVOID AdapterKovu::GetDeviceBuffer(ULONG direction, ULONG half) {
    if (direction >= velmo::kDirections || half >= velmo::kHalves) return nullptr;
    return deviceHalves_[direction * velmo::kHalves + half];
}

velmo::HalfBuffer* AdapterKovu::GetClientBuffer(ULONG direction, ULONG half) {
    if (direction >= velmo::kDirections || half >= velmo::kHalves) return nullptr;
    return &waveHalves_[direction][half];
}

// The interface's clear runs at passive level while the completion path may
// be inside the same pools, so while the engine streams it clears under the
// buffer lock: a half is never half cleared. Completions wait for that lock
// at dispatch level, so each hold clears one half of one pool, and only what
// the current size uses (at most 64 KB, at code 20 and 192 kHz): the rest is
// cleared when a larger size takes effect, by this same call.
void AdapterKovu::ClearAllBuffers() {
    // Under the mutex the streaming flag is the engine's state: while it is
    // off no transfer is in flight.
    km::MutexGuard guard(mutex_);
    ClearPools(streaming_ == 0);
}

void AdapterKovu::ClearPools(bool engineStopped) {
    // The shared pool belongs to its user-mode client while it is not mapped.
    const bool shared = sharedPool_ && sharedUserAddress_;
    if (engineStopped) {
        // No transfer is in flight, so no completion can reach the pools.
        ZeroDevicePool();
        if (wavePool_) RtlZeroMemory(wavePool_, wavePoolSize_);
        if (shared) RtlZeroMemory(sharedPool_, sharedPoolSize_);
        return;
    }
    const ULONG bytes = GetBufferFrames() * velmo::kChannels * sizeof(LONG);
    for (ULONG direction = 0; direction < velmo::kDirections; ++direction) {
        for (ULONG half = 0; half < velmo::kHalves; ++half) {
            const ULONG offset = velmo::poolHalfOffset(direction, half);
            for (PUCHAR pool : {devicePool_, wavePool_}) {
                if (!pool) continue;
                LockBuffers();
                RtlZeroMemory(pool + offset, bytes);
                UnlockBuffers();
            }
        }
    }
    // The ASIO driver lays the shared pool out itself: all of it, a half's
    // worth of bytes per hold.
    if (!shared) return;
    ZeroSharedPool();
}

void AdapterKovu::ClearDeviceBuffers() {
    // One half per hold of the buffer lock, which the completions wait for.
    if (!devicePool_) return;
    for (ULONG at = 0; at < devicePoolSize_; at += velmo::kPoolHalfBytes) {
        LockBuffers();
        RtlZeroMemory(devicePool_ + at, velmo::kPoolHalfBytes);
        UnlockBuffers();
    }
}

void AdapterKovu::ZeroDevicePool() {
    if (devicePool_) RtlZeroMemory(devicePool_, devicePoolSize_);
}

// Streaming ------------------------------------------------------------------------------

void AdapterKovu::StartStopStreaming(ULONG run) {
    km::MutexGuard guard(mutex_);
    // With a client active the engine runs for it: only the clients' own
    // changes (StreamForClients) decide then.
    if (AnyClientActive()) return;
    if (run)
        StartEngine();
    else
        StopEngine();
}

void AdapterKovu::StreamForClients(bool wasActive) {
    // The decision is made from the table as this change left it, in the
    // same hold of the mutex as the change: a client stopping on another
    // thread can neither stop the engine between another's start and its
    // channels going active, nor leave it running for no one.
    const bool active = AnyClientActive() != 0;
    if (active && !wasActive)
        StartEngine();
    else if (!active)
        StopEngine();
}

void AdapterKovu::StartEngine() {
    if (!usb_ || streaming_) return;
    // A device that is powered down does not stream: the first client to
    // arrive meanwhile is streamed for when it comes back.
    if (PowerState() != PowerDeviceD0) {
        resumeStreaming_ = 1;
        return;
    }
    ClearPools(true);
    NTSTATUS status = usb_->ComputeTransferSizes();
    if (NT_SUCCESS(status)) status = usb_->OpenStreamingInterfaces();
    if (NT_SUCCESS(status)) {
        status = usb_->StartIsochronous();
        if (!NT_SUCCESS(status)) usb_->CloseStreamingInterfaces();
    }
    if (NT_SUCCESS(status)) streaming_ = 1;
}

void AdapterKovu::StopEngine() {
    // The last client leaving while the device is down: nothing is left to
    // resume, and nothing would stop the engine after the resume.
    resumeStreaming_ = 0;
    if (!usb_ || !streaming_) return;
    NTSTATUS status = usb_->StopIsochronous();
    if (NT_SUCCESS(status)) status = usb_->CloseStreamingInterfaces();
    if (NT_SUCCESS(status)) streaming_ = 0;
}

// Power -------------------------------------------------------------------------------------

void AdapterKovu::PowerChangeState(POWER_STATE newState) {
    const LONG state = newState.DeviceState;
    if (state == PowerState()) return;
    if (state != PowerDeviceD0 && (state < PowerDeviceD1 || state > PowerDeviceD3)) return;
    {
        // The power state changes under the mutex too, so that a client's
        // start sees either the device up or the resume it will get.
        km::MutexGuard guard(mutex_);
        if (state == PowerDeviceD0) {
            SetPowerState(state);
            const bool resume = resumeStreaming_ == 1;
            resumeStreaming_ = 0;
            // A failed resume leaves the flag off, as a failed start does.
            if (resume) StartEngine();
        } else {
            if (streaming_ == 1 && usb_) {
                resumeStreaming_ = streaming_;
                usb_->StopIsochronous();
                usb_->CloseStreamingInterfaces();
                streaming_ = 0;
            }
            SetPowerState(state);
        }
    }
    if (state != PowerDeviceD0) MarkPoweredDown();
}
