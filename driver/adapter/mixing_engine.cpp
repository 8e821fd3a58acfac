// MixingEngine: which client's half goes where, and when the USB streaming
// engine runs for them (the contract is in mixing_engine.h). The sample loops
// are not here: the channel operations and their pair forms
// (driver/common/channel.h) do every sample, always at unity gain. Where both
// channels of a client move the same way, they move as a pair, so that an
// interleaved half is read and written as whole frames.
#include "driver/adapter/mixing_engine.h"

#include "common/rates.h"
#include "driver/adapter/adapter_common.h"
#include "driver/usb/usb_kovu.h"
#include "platform/km/pool.h"
#include "platform/km/rtl.h"

namespace {

using velmo::Channel;
using velmo::ChannelRecord;
using velmo::kAsioClient;
using velmo::kCapture;
using velmo::kChannels;
using velmo::kDeviceClient;
using velmo::kHalves;
using velmo::kPlayback;
using velmo::kWaveClient;

// The largest half-buffer GetBufferFrames can give: the extent a client-2
// view is checked for, whatever the latency and rate later become.
constexpr ULONG largestHalfFrames() {
    ULONG largest = 0;
    for (const velmo::LatencyCode& code : velmo::kLatencyCodes)
        for (uint32_t rate : velmo::kSampleRates)
            if (velmo::framesPerHalf(code.code, rate) > largest) largest = velmo::framesPerHalf(code.code, rate);
    return largest;
}
constexpr ULONG kLargestHalfFrames = largestHalfFrames();
static_assert(kLargestHalfFrames == 8192 && kLargestHalfFrames <= velmo::kPoolFramesPerHalf);

// Buffer sinks by direction: the wave playback stream refills, the capture stream takes.
constexpr ULONG kPlaybackSink = kPlayback;
constexpr ULONG kCaptureSink = kCapture;

// A record's current half, kept inside the table even if someone holding the
// record through GetChannelRecord stored nonsense.
ULONG CurrentHalf(const ChannelRecord& record) { return record.currentHalf < kHalves ? record.currentHalf : 0; }

// The half's first source: it replaces whatever the half held.
void Replace(ChannelRecord& target, ULONG half, Channel source, ULONG frames) {
    velmo::CopyChannel(target.half[half], source, frames);
    target.fillCount[half] = 1;
}

// Any further source: mixed onto what is there, unless nothing was written
// since the half's reset, so that stale samples are never mixed onto.
void Accumulate(ChannelRecord& target, ULONG half, Channel source, ULONG frames) {
    if (target.fillCount[half] > 0)
        velmo::MixChannel(target.half[half], source, frames);
    else
        velmo::CopyChannel(target.half[half], source, frames);
    ++target.fillCount[half];
}

// Both channels of one client in one direction, each at the half it takes
// this time. The pair operations give what the channel operations on left
// and then right give; they are used where both channels take part and are
// at the same step, and the channels go one by one otherwise.
struct ClientPair {
    ChannelRecord* record[kChannels];
    ULONG half[kChannels];

    bool BothActive() const { return record[0]->active && record[1]->active; }
    bool Active(ULONG c) const { return record[c]->active != 0; }
    Channel View(ULONG c) const { return record[c]->half[half[c]]; }
    velmo::StereoView Views() const { return {{View(0), View(1)}}; }
};

ClientPair PairAt(ChannelRecord (&records)[kChannels], ULONG half) {
    return {{&records[0], &records[1]}, {half, half}};
}
ClientPair PairAtCurrent(ChannelRecord (&records)[kChannels]) {
    return {{&records[0], &records[1]}, {CurrentHalf(records[0]), CurrentHalf(records[1])}};
}

void ReplaceBoth(const ClientPair& target, velmo::StereoView source, ULONG frames) {
    velmo::CopyFrames(target.Views(), source, frames);
    for (ULONG c = 0; c < kChannels; ++c) target.record[c]->fillCount[target.half[c]] = 1;
}

void AccumulateBoth(const ClientPair& target, velmo::StereoView source, ULONG frames) {
    const bool mixLeft = target.record[0]->fillCount[target.half[0]] > 0;
    const bool mixRight = target.record[1]->fillCount[target.half[1]] > 0;
    if (mixLeft != mixRight) {
        for (ULONG c = 0; c < kChannels; ++c) Accumulate(*target.record[c], target.half[c], source.channel[c], frames);
        return;
    }
    if (mixLeft)
        velmo::MixFrames(target.Views(), source, frames);
    else
        velmo::CopyFrames(target.Views(), source, frames);
    for (ULONG c = 0; c < kChannels; ++c) ++target.record[c]->fillCount[target.half[c]];
}

}  // namespace

// Lifetime -------------------------------------------------------------------------------------

namespace {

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

MixingEngine::MixingEngine(IAdapterCommon& adapter) : adapter_(adapter) {
    // Ready before Allocate so that a failed or missing one still leaves every
    // operation safe to call.
    KeInitializeSpinLock(&bufferLock_);
    km::setLockRank(&bufferLock_, km::LockRank::AdapterBuffers);
    KeInitializeMutex(&mutex_, 0);
}

MixingEngine::~MixingEngine() {
    freePool(devicePool_);
    freePool(wavePool_);
    freePool(sharedPool_);
    asioQueue_.Clear();
}

NTSTATUS MixingEngine::Allocate() {
    // Once per engine: a second call would orphan the pools.
    if (Allocated()) return STATUS_INVALID_DEVICE_STATE;
    // Not keeping the queue would silently drop the ASIO driver's output later;
    // a start without it fails as any other allocation failure does.
    if (!asioQueue_.Allocate(kQueueBlocks)) return STATUS_INSUFFICIENT_RESOURCES;

    const ULONG poolSize = adapter_.GetBytesPerSample() * velmo::kPoolFramesPerHalf * kChannels * 4;
    devicePool_ = allocatePool(poolSize);
    if (!devicePool_) return STATUS_INSUFFICIENT_RESOURCES;
    devicePoolSize_ = poolSize;
    wavePool_ = allocatePool(poolSize);
    if (!wavePool_) return STATUS_INSUFFICIENT_RESOURCES;
    wavePoolSize_ = poolSize;
    LayOutPools();

    sharedUserAddress_ = nullptr;
    asioHalf_ = 0;
    sharedPool_ = allocatePool(poolSize);
    if (!sharedPool_) return STATUS_INSUFFICIENT_RESOURCES;
    sharedPoolSize_ = poolSize;
    return STATUS_SUCCESS;
}

void MixingEngine::LayOutPools() {
    for (ULONG direction = 0; direction < velmo::kDirections; ++direction) {
        for (ULONG half = 0; half < kHalves; ++half) {
            const ULONG offset = velmo::poolHalfOffset(direction, half);
            deviceHalves_[direction * kHalves + half] = devicePool_ + offset;
            for (ULONG channel = 0; channel < kChannels; ++channel) {
                // Interleaved stereo: channel c starts c samples in, every other sample is its.
                ChannelRecord& device = channels_.records[direction][kDeviceClient][channel];
                device.half[half] = {reinterpret_cast<LONG*>(devicePool_ + offset) + channel, kChannels};
                device.active = 1;
                ChannelRecord& wave = channels_.records[direction][kWaveClient][channel];
                wave.half[half] = {reinterpret_cast<LONG*>(wavePool_ + offset) + channel, kChannels};
                wave.active = 0;
            }
            waveHalves_[direction][half] = {wavePool_ + offset, kChannels, adapter_.GetBytesPerSample(), Frames()};
        }
    }
}

ULONG MixingEngine::Frames() const { return adapter_.GetBufferFrames(); }

void MixingEngine::SetClientFrames(ULONG frames) {
    for (auto& direction : waveHalves_)
        for (velmo::HalfBuffer& half : direction) half.frames = frames;
}

void MixingEngine::SetRouting(const velmo::DeviceSettingsBlock& settings) {
    captureEnabled_.store(settings.at(velmo::kCaptureEnable), std::memory_order_relaxed);
    waveLoopback_.store(settings.at(velmo::kWaveLoopback), std::memory_order_relaxed);
    asioLoopback_.store(settings.at(velmo::kAsioLoopback), std::memory_order_relaxed);
}

bool MixingEngine::AttachClientView(PVOID userAddress) {
    // One mapping at a time: replacing a view would leave the ASIO driver's
    // channels translated from the old one.
    if (!userAddress || sharedUserAddress_ || !sharedPool_) return false;
    sharedUserAddress_ = userAddress;
    return true;
}

// Buffer lock -------------------------------------------------------------------------------------

void MixingEngine::LockBuffers() {
    KIRQL old;
    KeAcquireSpinLock(&bufferLock_, &old);
    bufferLockIrql_ = old;
}

void MixingEngine::UnlockBuffers() { KeReleaseSpinLock(&bufferLock_, bufferLockIrql_); }

// Per half-buffer, dispatch level under the buffer lock --------------------------------------

void MixingEngine::FillPlaybackBuffer(ULONG half) {
    if (half >= kHalves) return;
    const ULONG frames = Frames();
    auto& playback = channels_.records[kPlayback];
    velmo::Queue& asioQueue = asioQueue_;
    velmo::QueueBlock* block = nullptr;

    const ClientPair device = PairAt(playback[kDeviceClient], half);
    const ClientPair wave = PairAtCurrent(playback[kWaveClient]);
    if (Passthrough()) {
        // Non-PCM data must reach the device bit for bit: the wave samples
        // alone. A channel without wave data plays silence rather than the
        // last mix left in the half.
        if (wave.BothActive()) {
            velmo::CopyFrames(device.Views(), wave.Views(), frames);
        } else {
            for (ULONG c = 0; c < kChannels; ++c) {
                if (wave.Active(c))
                    velmo::CopyChannel(device.View(c), wave.View(c), frames);
                else
                    velmo::ClearChannel(device.View(c), frames);
            }
        }
        // The ASIO output is not heard now, but its block is still taken, so
        // that the queue does not hold output from before when passthrough ends.
        asioQueue.Get(&block);
    } else {
        velmo::ClearFrames(device.Views(), frames);
        if (wave.BothActive()) {
            ReplaceBoth(device, wave.Views(), frames);
            // A wave half the stream does not refill plays silence next time, not a repeat.
            velmo::ClearFrames(wave.Views(), frames);
        } else {
            for (ULONG c = 0; c < kChannels; ++c) {
                if (!wave.Active(c)) continue;
                Replace(*device.record[c], half, wave.View(c), frames);
                velmo::ClearChannel(wave.View(c), frames);
            }
        }
        if (asioQueue.Get(&block)) AccumulateBoth(device, {{block->View(0), block->View(1)}}, frames);
    }
    adapter_.CallBufferSink(kPlaybackSink, 0);
}

void MixingEngine::ProcessCaptureBuffer(ULONG half) {
    if (half >= kHalves) return;
    const ULONG frames = Frames();
    const ULONG asioHalf = asioHalf_ < kHalves ? asioHalf_ : 0;
    const bool captureEnabled = captureEnabled_.load(std::memory_order_relaxed) != 0;
    auto& capture = channels_.records[kCapture];
    auto& playback = channels_.records[kPlayback];

    const velmo::StereoView source = PairAt(capture[kDeviceClient], half).Views();
    // The capturing clients, each with the half it takes this time.
    const ClientPair targets[] = {PairAtCurrent(capture[kWaveClient]), PairAt(capture[kAsioClient], asioHalf)};
    for (const ClientPair& target : targets) {
        if (target.BothActive()) {
            if (captureEnabled)
                ReplaceBoth(target, source, frames);
            else
                velmo::ClearFrames(target.Views(), frames);
            continue;
        }
        for (ULONG c = 0; c < kChannels; ++c) {
            if (!target.Active(c)) continue;
            if (captureEnabled)
                Replace(*target.record[c], target.half[c], source.channel[c], frames);
            else
                velmo::ClearChannel(target.View(c), frames);
        }
    }

    // Loop-backs: a client's playback of this half, mixed into what every
    // capturing client takes. Only a playing client loops back: an idle
    // one's half holds whatever it last wrote.
    struct Loopback {
        bool on;
        ClientPair from;
    };
    const Loopback loopbacks[] = {
        {waveLoopback_.load(std::memory_order_relaxed) != 0, PairAtCurrent(playback[kWaveClient])},
        {asioLoopback_.load(std::memory_order_relaxed) != 0, PairAt(playback[kAsioClient], asioHalf)},
    };
    for (const Loopback& loopback : loopbacks) {
        if (!loopback.on) continue;
        for (const ClientPair& target : targets) {
            if (loopback.from.BothActive() && target.BothActive()) {
                AccumulateBoth(target, loopback.from.Views(), frames);
                continue;
            }
            for (ULONG c = 0; c < kChannels; ++c)
                if (loopback.from.Active(c) && target.Active(c))
                    Accumulate(*target.record[c], target.half[c], loopback.from.View(c), frames);
        }
    }

    // The ASIO output of this half travels to the next playback half; a full
    // queue drops it rather than overwrite what is waiting.
    ChannelRecord& left = playback[kAsioClient][0];
    ChannelRecord& right = playback[kAsioClient][1];
    if (left.active && right.active) {
        left.currentHalf = asioHalf;
        right.currentHalf = asioHalf;
        asioQueue_.Put(left.half[asioHalf], right.half[asioHalf], frames);
    }

    adapter_.CallBufferSink(kCaptureSink, 0);
    // The capture completion paces the ASIO driver: one half, one event.
    asioHalf_ = 1 - asioHalf;
    adapter_.SignalClientEvent(kAsioClient);
}

void MixingEngine::BufferSwitched(ULONG which, ULONG half) {
    // Reachable from user mode (property 7): indices are checked, not trusted.
    if (which >= velmo::kClients || half >= kHalves) return;
    const ULONG direction = which == kDeviceClient ? kPlayback : kCapture;
    for (ChannelRecord& record : channels_.records[direction][which]) {
        record.fillCount[half] = 0;
        record.currentHalf = half;
    }
}

void MixingEngine::SetClientHalf(ULONG direction, ULONG client, ULONG half) {
    if (direction >= velmo::kDirections || client >= velmo::kClients || half >= kHalves) return;
    for (ChannelRecord& record : channels_.records[direction][client]) {
        if (!record.active) continue;
        record.currentHalf = half;
        record.fillCount[half] = 0;
    }
}

// Clients attaching and detaching, passive level ----------------------------------------------

NTSTATUS MixingEngine::SetChannelBuffer(ULONG client, ULONG capture, ULONG channel, ULONG half, ULONG stride,
                                        PVOID address) {
    if (client >= velmo::kClients || channel >= kChannels || half >= kHalves) return STATUS_SUCCESS;
    LONG* samples = static_cast<LONG*>(address);
    // The ASIO driver names addresses in its own view of the shared pool.
    if (client == kAsioClient && !TranslateSharedAddress(address, stride, &samples)) return STATUS_SUCCESS;

    ChannelRecord& record = channels_.records[capture ? kCapture : kPlayback][client][channel];
    LockBuffers();
    record.half[half] = {samples, stride};
    record.fillCount[half] = 0;
    record.currentHalf = 0;
    // A device view is live at once; a moved wave view waits for its stream
    // to enable it; the ASIO driver starts and stops on its own.
    if (client == kDeviceClient)
        record.active = 1;
    else if (client == kWaveClient)
        record.active = 0;
    UnlockBuffers();
    return STATUS_SUCCESS;
}

bool MixingEngine::TranslateSharedAddress(PVOID address, ULONG stride, LONG** translated) const {
    if (!sharedUserAddress_ || !sharedPool_) return false;
    const uint64_t user = reinterpret_cast<uintptr_t>(sharedUserAddress_);
    const uint64_t given = reinterpret_cast<uintptr_t>(address);
    if (given < user) return false;
    const uint64_t offset = given - user;
    // From the first sample to the last byte of the last sample of the
    // largest half-buffer: the engine may touch all of it once latency or
    // rate change, without the view being checked again.
    const uint64_t extent = sizeof(LONG) + uint64_t(sizeof(LONG)) * stride * (kLargestHalfFrames - 1);
    if (offset > sharedPoolSize_ || extent > sharedPoolSize_ - offset) return false;
    // Samples are 32-bit words; a view between them would split every sample.
    if (offset % sizeof(LONG) != 0) return false;
    *translated = reinterpret_cast<LONG*>(sharedPool_ + offset);
    return true;
}

void MixingEngine::SetChannelActive(ULONG direction, ULONG client, ULONG channel, ULONG value) {
    ChannelRecord& record = channels_.records[direction][client][channel];
    LockBuffers();
    record.active = value;
    record.currentHalf = 0;
    record.fillCount[0] = 0;
    record.fillCount[1] = 0;
    // The device must not go on playing a departing client's last halves, nor
    // hand stale capture to the next one; but while another client still
    // streams in this direction its halves are that client's audio, and the
    // other direction is never this client's to touch.
    const bool idle = !value && !DirectionActive(direction);
    UnlockBuffers();
    if (idle) ZeroDeviceDirection(direction);
}

bool MixingEngine::DirectionActive(ULONG direction) const {
    for (ULONG client = kWaveClient; client < velmo::kClients; ++client)
        for (const ChannelRecord& record : channels_.records[direction][client])
            if (record.active) return true;
    return false;
}

void MixingEngine::ZeroDeviceDirection(ULONG direction) {
    // The halves the engine uses now: what a later, larger size uses is
    // cleared when that size takes effect (ClearAllBuffers). One half per
    // hold of the buffer lock, which the completions wait for.
    const ULONG bytes = Frames() * kChannels * sizeof(LONG);
    for (ULONG half = 0; half < kHalves; ++half) {
        PUCHAR start = deviceHalves_[direction * kHalves + half];
        if (!start) continue;
        LockBuffers();
        RtlZeroMemory(start, bytes);
        UnlockBuffers();
    }
}

NTSTATUS MixingEngine::EnableClientChannels(ULONG client, ULONG capture, ULONG count, ULONG enable) {
    if (client >= velmo::kClients) return STATUS_SUCCESS;
    const ULONG on = enable ? 1 : 0;
    const ULONG direction = capture ? kCapture : kPlayback;
    // A stream names its own channel count; the table has two.
    const ULONG channels = count < kChannels ? count : kChannels;
    km::MutexGuard guard(mutex_);
    const bool wasActive = AnyClientActive() != 0;
    for (ULONG c = 0; c < channels; ++c) {
        SetChannelActive(direction, client, c, on);
        // Leaving playback takes nothing from anyone's capture.
        if (!on && capture) ClearClientCapture(client, c);
    }
    // SetChannelActive cleared the device's halves of this direction when no
    // client is left in it; the other direction's are still streaming.
    if (clientChangeHook_) clientChangeHook_(clientChangeContext_);
    StreamForClients(wasActive);
    return STATUS_SUCCESS;
}

NTSTATUS MixingEngine::SetClientRunState(ULONG client, ULONG playbackMask, ULONG captureMask, ULONG run) {
    if (client >= velmo::kClients) return STATUS_SUCCESS;
    const ULONG on = run ? 1 : 0;
    km::MutexGuard guard(mutex_);
    const bool wasActive = AnyClientActive() != 0;
    // The client starts on silence in both directions.
    if (on) ZeroSharedPool();
    for (ULONG c = 0; c < kChannels; ++c) {
        if (playbackMask & (1u << c)) SetChannelActive(kPlayback, client, c, on);
        if (captureMask & (1u << c)) SetChannelActive(kCapture, client, c, on);
    }
    LockBuffers();
    asioHalf_ = 0;
    UnlockBuffers();
    if (clientChangeHook_) clientChangeHook_(clientChangeContext_);
    StreamForClients(wasActive);
    if (!on) ZeroSharedPool();
    // Output queued before the change must not be heard after it.
    asioQueue_.Flush();
    return STATUS_SUCCESS;
}

void MixingEngine::ClearClientCapture(ULONG client, ULONG channel) {
    if (client >= velmo::kClients || channel >= adapter_.GetOutputChannels() || channel >= kChannels) return;
    // Under the buffer lock: the completion path delivers capture into these
    // same views.
    const ULONG frames = Frames();
    LockBuffers();
    for (const Channel& view : channels_.records[kCapture][client][channel].half) velmo::ClearChannel(view, frames);
    // The device's capture halves are what the other capturing clients are
    // about to receive; only with none left are they stale.
    const bool idle = !DirectionActive(kCapture);
    UnlockBuffers();
    if (idle) ZeroDeviceDirection(kCapture);
}

void MixingEngine::ZeroSharedPool() {
    // A half's worth of bytes per hold of the buffer lock: the completions
    // that wait for it run at dispatch level.
    if (!sharedPool_) return;
    constexpr ULONG kChunk = velmo::kPoolHalfBytes;
    for (ULONG at = 0; at < sharedPoolSize_; at += kChunk) {
        LockBuffers();
        RtlZeroMemory(sharedPool_ + at, sharedPoolSize_ - at < kChunk ? sharedPoolSize_ - at : kChunk);
        UnlockBuffers();
    }
}

// The table and the pools -------------------------------------------------------------------------

ULONG MixingEngine::AnyClientActive() const {
    for (ULONG client = kWaveClient; client < velmo::kClients; ++client) {
        for (ULONG channel = 0; channel < adapter_.GetOutputChannels() && channel < kChannels; ++channel)
            if (channels_.records[kPlayback][client][channel].active) return 1;
        for (ULONG channel = 0; channel < adapter_.GetInputChannels() && channel < kChannels; ++channel)
            if (channels_.records[kCapture][client][channel].active) return 1;
    }
    return 0;
}

ChannelRecord* MixingEngine::GetChannelRecord(ULONG direction, ULONG client, ULONG channel) {
    if (direction >= velmo::kDirections || client >= velmo::kClients || channel >= kChannels) return nullptr;
    return &channels_.records[direction][client][channel];
}

PVOID MixingEngine::GetDeviceBuffer(ULONG direction, ULONG half) const {
    if (direction >= velmo::kDirections || half >= kHalves) return nullptr;
    return deviceHalves_[direction * kHalves + half];
}

velmo::HalfBuffer* MixingEngine::GetClientBuffer(ULONG direction, ULONG half) {
    if (direction >= velmo::kDirections || half >= kHalves) return nullptr;
    return &waveHalves_[direction][half];
}

// The clear runs at passive level while the completion path may be inside the
// same pools, so while the engine streams it clears under the buffer lock: a
// half is never half cleared. Completions wait for that lock at dispatch
// level, so each hold clears one half of one pool, and only what the current
// size uses (at most 64 KB, at code 20 and 192 kHz): the rest is cleared when
// a larger size takes effect, by this same call.
void MixingEngine::ClearAllBuffers() {
    // Under the mutex the streaming flag is the USB engine's state: while it
    // is off no transfer is in flight.
    km::MutexGuard guard(mutex_);
    ClearPools(streaming_ == 0);
}

void MixingEngine::ClearPools(bool engineStopped) {
    // The shared pool belongs to its user-mode client while no view of it is attached.
    const bool shared = sharedPool_ && sharedUserAddress_;
    if (engineStopped) {
        // No transfer is in flight, so no completion can reach the pools.
        if (devicePool_) RtlZeroMemory(devicePool_, devicePoolSize_);
        if (wavePool_) RtlZeroMemory(wavePool_, wavePoolSize_);
        if (shared) RtlZeroMemory(sharedPool_, sharedPoolSize_);
        return;
    }
    const ULONG bytes = Frames() * kChannels * sizeof(LONG);
    for (ULONG direction = 0; direction < velmo::kDirections; ++direction) {
        for (ULONG half = 0; half < kHalves; ++half) {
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

void MixingEngine::ClearDeviceBuffers() {
    // One half per hold of the buffer lock, which the completions wait for.
    if (!devicePool_) return;
    for (ULONG at = 0; at < devicePoolSize_; at += velmo::kPoolHalfBytes) {
        LockBuffers();
        RtlZeroMemory(devicePool_ + at, velmo::kPoolHalfBytes);
        UnlockBuffers();
    }
}

// The USB streaming engine, passive level under the mutex ----------------------------------------

void MixingEngine::StartStopStreaming(ULONG run) {
    km::MutexGuard guard(mutex_);
    // With a client active the engine runs for it: only the clients' own
    // changes (StreamForClients) decide then.
    if (AnyClientActive()) return;
    if (run)
        StartEngine();
    else
        StopEngine();
}

void MixingEngine::StreamForClients(bool wasActive) {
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

void MixingEngine::StartEngine() {
    if (!usb_ || streaming_) return;
    // A device that is powered down does not stream: the first client to
    // arrive meanwhile is streamed for when it comes back.
    if (deviceOff_) {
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

void MixingEngine::StopEngine() {
    // The last client leaving while the device is down: nothing is left to
    // resume, and nothing would stop the engine after the resume.
    resumeStreaming_ = 0;
    if (!usb_ || !streaming_) return;
    NTSTATUS status = usb_->StopIsochronous();
    if (NT_SUCCESS(status)) status = usb_->CloseStreamingInterfaces();
    if (NT_SUCCESS(status)) streaming_ = 0;
}

void MixingEngine::RecomputeTransferSizes() {
    km::MutexGuard guard(mutex_);
    // A restart that failed has left the engine idle: the next start must run.
    if (usb_ && !NT_SUCCESS(usb_->ComputeTransferSizes())) streaming_ = 0;
}

void MixingEngine::PowerDown() {
    // Under the mutex, so that a client's start sees either the device up or
    // the resume it will get.
    km::MutexGuard guard(mutex_);
    if (streaming_ == 1 && usb_) {
        resumeStreaming_ = streaming_;
        usb_->StopIsochronous();
        usb_->CloseStreamingInterfaces();
        streaming_ = 0;
    }
    deviceOff_ = true;
}

void MixingEngine::PowerUp() {
    km::MutexGuard guard(mutex_);
    deviceOff_ = false;
    const bool resume = resumeStreaming_ == 1;
    resumeStreaming_ = 0;
    // A failed resume leaves the flag off, as a failed start does.
    if (resume) StartEngine();
}
