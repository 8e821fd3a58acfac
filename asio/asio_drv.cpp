// The driver object and its streaming side; see asio_drv.h.
#include "asio/asio_drv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/control_panel.h"
#include "asio/device_watcher.h"
#include "asio/driver_ids.h"
#include "asio/path_latency.h"
#include "common/rates.h"

namespace velmoasio {
namespace {

constexpr SHORT kDeviceChannels = 2;  // per direction
constexpr ULONG kDeviceChannelMask = 3;
constexpr ULONG kAsioClientEvent = 2;  // the event slot the kernel driver signals

// The rate table entry the rate stands for, truncated toward zero, or 0.
ULONG LookUpRate(ASIOSampleRate rate) {
    // NaN fails the comparison and returns 0 as well, and the bounds keep the cast to ULONG
    // defined. The match is on whole hertz: 48000.9 is looked up as 48000, 47999.9 as 47999.
    if (!(rate >= 0.0 && rate < 4294967296.0)) return 0;
    const auto whole = ULONG(rate);
    for (uint32_t entry : velmo::kSampleRates)
        if (entry == whole) return entry;
    return 0;
}

// Milliseconds of timeGetTime as the standard's nanosecond time stamp.
ASIOTimeStamp Nanoseconds(DWORD milliseconds) {
    // A double holds this product exactly, as the largest DWORD times a million stays below 2^53.
    // For 5000 ms the count is 5000000000 ns, which splits into hi 1 and lo 705032704.
    const double ns = double(milliseconds) * 1000000.0;
    return {ULONG(ns / 4294967296.0), ULONG(uint64_t(int64_t(ns)))};
}

void OnDeviceStateChanged(HANDLE, AsioDrv* owner, LONG attached) {
    if (!attached && owner) owner->RequestReset();
}

}  // namespace

CUnknown* CreateAsioDrv(IUnknown* outer, HRESULT* status) {
    *status = S_OK;
    // Null on exhausted memory becomes E_OUTOFMEMORY in CreateInstance. A constructor that fails
    // to open the device still yields an object with S_OK; the host learns of it when init returns
    // ASIOFalse and can then read getErrorMessage.
    return new (std::nothrow) AsioDrv(outer);
}

AsioDrv::AsioDrv(IUnknown* outer) : CUnknown("ASIOSAMPLE", outer) {
    std::snprintf(errorText_, sizeof errorText_, "%s", kDriverName);

    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
        // At least 1 ms, at most what the timer supports. The value is kept because timeEndPeriod
        // must be given the same period; 0 means no period was requested.
        timerPeriod_ = std::min(std::max<UINT>(caps.wPeriodMin, 1), caps.wPeriodMax);
        timeBeginPeriod(timerPeriod_);
    }

    // On failure active_ stays 0, so the calls that need the device answer ASE_NotPresent and the
    // destructor skips the worker and the pool.
    if (!StartDeviceWatcher(this, OnDeviceStateChanged)) {
        std::strncat(errorText_, "ASIO Open Fail", sizeof errorText_ - std::strlen(errorText_) - 1);
        return;
    }
    // Set before the worker exists, because its loop reads active_, a plain LONG, without
    // synchronisation of its own.
    active_ = 1;
    StartWorker();

    CDeviceInterface& device = DeviceClient();
    velmo::DeviceStatusBlock status{};
    sampleRate_.store(device.GetStatus(&status) ? double(status.rate) : 0.0);
    RefreshBlockFrames();

    // The size the driver reports back bounds the host's regions (see createBuffers).
    sharedBytes_ = kRequestedPoolBytes;
    // sharedBytes_ goes in as the wanted size and comes back as the mapped one. Zeroing it on
    // failure leaves no room for any region.
    if (!device.MapSharedBuffer(&sharedBuffer_, &sharedBytes_)) sharedBytes_ = 0;
}

AsioDrv::~AsioDrv() {
    if (timerPeriod_) timeEndPeriod(timerPeriod_);
    if (active_) {
        // A host that releases a running driver: the kernel driver stops the
        // ASIO channels rather than stream into a pool nobody maps.
        if (started_.exchange(0)) UpdateChannelRunState(0);
        // The worker must be gone before the pool is unmapped, since a buffer switch still running
        // in the host may be touching those buffers.
        StopWorker();
        if (sharedBuffer_) DeviceClient().UnmapSharedBuffer(sharedBuffer_);
        sharedBuffer_ = nullptr;
    }
    // A refused second object leaves the first one's watcher alone.
    if (DeviceWatcherOwner() == this) StopDeviceWatcher();
}

void AsioDrv::StartWorker() {
    // threadDone_ is manual-reset and stays set until StopWorker resets it. bufferEvent_ is
    // auto-reset: each wait consumes one signal, and signals that arrive while it is already set
    // merge into one.
    threadDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bufferEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!bufferEvent_) return;
    // The system's default stack: the host's buffer switch runs on it.
    thread_ = CreateThread(nullptr, 0, BufferThreadProc, this, 0, nullptr);
    if (thread_) SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    DeviceClient().SetClientEvent(1, kAsioClientEvent, bufferEvent_);
}

void AsioDrv::StopWorker() {
    if (thread_) {
        // The flag goes up before the event, so the wake-up that the event causes is certain to
        // see it. In the other order the worker could go back to waiting and the wait below would
        // not end.
        stopThread_.store(1);
        SetEvent(bufferEvent_);
        WaitForSingleObject(threadDone_, INFINITE);
        ResetEvent(threadDone_);
        stopThread_.store(0);
        // The thread has left its loop; its end follows at once.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // The event is withdrawn from its slot before the handle is closed, so the slot does not keep
    // a handle that no longer exists.
    DeviceClient().SetClientEvent(0, kAsioClientEvent, nullptr);
    if (bufferEvent_) CloseHandle(bufferEvent_);
    bufferEvent_ = nullptr;
    if (threadDone_) CloseHandle(threadDone_);
    threadDone_ = nullptr;
}

LONG AsioDrv::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object && iid == kDriverClassId) {
        *object = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    // The base answers only IID_IUnknown; every other id gets E_NOINTERFACE and a null pointer.
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void AsioDrv::RefreshBlockFrames() {
    ULONG frames = 0;
    DeviceClient().GetBufferFrames(&frames);
    blockFrames_.store(LONG(frames));
}

LONG AsioDrv::Message(LONG selector) {
    ASIOCallbacks* callbacks = callbacks_.load();
    // The 0 returned here reads as "not supported" to callers that test for 1. The pointer is
    // loaded once so that the check and the call use the same record.
    if (!callbacks || !callbacks->asioMessage) return 0;
    return callbacks->asioMessage(selector, 0, nullptr, nullptr);
}

void AsioDrv::RequestReset() { Message(kAsioResetRequest); }

// Identity ------------------------------------------------------------------------------

ASIOBool AsioDrv::init(void*) {
    // The device was already opened by the constructor, so this only reports the outcome. It also
    // sets the channel counts, which are 0 until init or getChannels runs; getChannelInfo and
    // createBuffers check channel numbers against them.
    if (!active_) return ASIOFalse;
    RefreshBlockFrames();
    inputChannels_ = kDeviceChannels;
    outputChannels_ = kDeviceChannels;
    return ASIOTrue;
}

void AsioDrv::getDriverName(char* name) {
    if (name) std::strcpy(name, kDriverName);
}

LONG AsioDrv::getDriverVersion() { return 2; }

void AsioDrv::getErrorMessage(char* string) {
    if (string) std::strcpy(string, errorText_);
}

// Channels, sizes, rates, clocks -----------------------------------------------------------

ASIOError AsioDrv::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    if (!active_) return ASE_NotPresent;
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    inputChannels_ = kDeviceChannels;
    outputChannels_ = kDeviceChannels;
    *numInputChannels = inputChannels_;
    *numOutputChannels = outputChannels_;
    return ASE_OK;
}

ASIOError AsioDrv::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    if (!active_) return ASE_NotPresent;
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    // What the path to the device takes (path_latency.h), not the block alone:
    // hosts line up what they record with what they play by the sum.
    const PathLatency path =
        ComputePathLatency(ULONG(std::max<LONG>(blockFrames_.load(), 0)), LookUpRate(sampleRate_.load()));
    *inputLatency = LONG(path.input);
    *outputLatency = LONG(path.output);
    return ASE_OK;
}

ASIOError AsioDrv::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
    if (!active_) return ASE_NotPresent;
    // One size is offered: a half-buffer of 256 frames gives 256 for minimum, maximum and
    // preferred, with granularity 0.
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    *minSize = *maxSize = *preferredSize = blockFrames_.load();
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDrv::canSampleRate(ASIOSampleRate sampleRate) {
    if (!active_) return ASE_NotPresent;
    return LookUpRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDrv::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!active_) return ASE_NotPresent;
    if (!sampleRate) return ASE_InvalidParameter;
    *sampleRate = sampleRate_.load();
    return ASE_OK;
}

ASIOError AsioDrv::setSampleRate(ASIOSampleRate sampleRate) {
    if (!active_) return ASE_NotPresent;
    const ULONG rate = LookUpRate(sampleRate);
    if (!rate) return ASE_NoClock;
    // Repeating the current rate sends no device request and, more importantly, no reset request,
    // which could otherwise lead a host to rebuild its buffers for nothing.
    if (sampleRate == sampleRate_.load()) return ASE_OK;
    sampleRate_.store(sampleRate);
    if (!DeviceClient().SetDeviceSampleRate(rate)) return ASE_NoClock;
    ASIOCallbacks* callbacks = callbacks_.load();
    if (callbacks && callbacks->sampleRateDidChange) callbacks->sampleRateDidChange(sampleRate);
    RefreshBlockFrames();  // the driver's half-buffer follows the rate
    // Comes after the refresh, so a host that asks for getBufferSize while handling the reset
    // already sees the size for the new rate.
    RequestReset();
    return ASE_OK;
}

ASIOError AsioDrv::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    // One record is written, so the array needs room for at least one; the incoming *numSources is
    // not read. The answer does not depend on the device being open.
    if (!clocks || !numSources) return ASE_InvalidParameter;
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s Clock", kDriverName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDrv::setClockSource(LONG reference) { return reference == 0 ? ASE_OK : ASE_InvalidParameter; }

ASIOError AsioDrv::getChannelInfo(ASIOChannelInfo* info) {
    if (!active_) return ASE_NotPresent;
    if (!info || info->channel < 0) return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->isActive = ASIOTrue;
    // 32-bit samples match the 4 bytes per frame with which createBuffers lays out each half; the
    // two must change together.
    info->type = ASIOSTInt32LSB;
    const LONG channel = info->channel;
    if (channel >= (info->isInput ? inputChannels_ : outputChannels_)) return ASE_InvalidParameter;
    // Channels pair up: 0 and 1 are "1/2".
    const LONG first = channel % 2 == 0 ? channel + 1 : channel;
    // Channel 0 is named "Audio 1 1/2" and channel 1 "Audio 2 1/2" after the driver's name: its
    // own number first, then its pair. Longer text is cut to fit the 32 bytes.
    std::snprintf(info->name, sizeof info->name, "%s Audio %d %d/%d", kDriverName, int(channel + 1), int(first),
                  int(first + 1));
    return ASE_OK;
}

ASIOError AsioDrv::controlPanel() {
    ShowControlPanel(*this);
    return ASE_OK;
}

ASIOError AsioDrv::future(LONG selector, void*) {
    switch (selector) {
        case kAsioEnableTimeCodeRead:
        case kAsioDisableTimeCodeRead:
        case kAsioSetInputMonitor: return ASE_SUCCESS;
        // The kAsioCan queries end here too, so a host that probes for optional abilities is told
        // they are absent.
        default: return ASE_NotPresent;
    }
}

// The host relies on the buffer switch alone.
ASIOError AsioDrv::outputReady() { return ASE_NotPresent; }

// Buffers and streaming -------------------------------------------------------------------

ASIOError AsioDrv::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                 ASIOCallbacks* callbacks) {
    if (!active_) return ASE_NotPresent;
    // Refused before anything changes: the host's records and callbacks are
    // used below, and a size of 0 or less places no buffer.
    if (!callbacks || (numChannels > 0 && !bufferInfos) || bufferSize <= 0) return ASE_InvalidParameter;

    // Must precede the messages below, because Message reaches the host through callbacks_.
    callbacks_.store(callbacks);
    Message(kAsioEngineVersion);

    time_ = ASIOTime{};
    // Starting from the current rate keeps the first switch from reporting kSampleRateChanged when
    // nothing changed.
    time_.timeInfo.sampleRate = sampleRate_.load();
    time_.timeCode.speed = 1.0;
    timeInfoMode_.store(false);
    // Only an answer of exactly 1 selects bufferSwitchTimeInfo; a host without asioMessage yields
    // 0 and gets the plain bufferSwitch.
    if (Message(kAsioSupportsTimeInfo) == 1) timeInfoMode_.store(true);

    activeInputs_ = 0;
    activeOutputs_ = 0;
    hostBufferSize_.store(bufferSize);
    std::fill(std::begin(inputMap_), std::end(inputMap_), -1);
    std::fill(std::begin(outputMap_), std::end(outputMap_), -1);

    // Two halves of 4-byte samples per channel. With 256 frames a region is 2048 bytes, so entry 1
    // starts at offset 2048 and its second half at 3072, and a pool of 61440 bytes holds 30
    // regions. The 64-bit arithmetic keeps a huge bufferSize from wrapping past the bounds check.
    const uint64_t regionBytes = 8 * uint64_t(bufferSize);
    CDeviceInterface& device = DeviceClient();
    for (LONG i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& entry = bufferInfos[i];
        const bool input = entry.isInput != 0;
        const LONG count = input ? inputChannels_ : outputChannels_;
        // A negative channel is as out of range as one past the last.
        if (entry.channelNum < 0 || entry.channelNum >= count) break;
        // Each direction fills its slots densely in the host's order, while the place in the pool
        // follows i across both directions. For input 1, output 0, output 1 this gives
        // inputMap_[0] = 1, outputMap_[0] = 0 and outputMap_[1] = 1, in regions 0, 1 and 2.
        LONG& active = input ? activeInputs_ : activeOutputs_;
        (input ? inputMap_ : outputMap_)[active] = entry.channelNum;
        if (!sharedBuffer_) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        // Both halves must lie inside the mapping, or the host would write past it.
        if ((uint64_t(i) + 1) * regionBytes > sharedBytes_) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        auto* region = static_cast<uint8_t*>(sharedBuffer_) + uint64_t(i) * regionBytes;
        (input ? inputBuffers_ : outputBuffers_)[active] = region;
        entry.buffers[0] = region;
        entry.buffers[1] = region + 4 * uint64_t(bufferSize);
        device.SetAsioBuffer(input ? 1 : 0, ULONG(entry.channelNum), 0, 1, entry.buffers[0]);
        device.SetAsioBuffer(input ? 1 : 0, ULONG(entry.channelNum), 1, 1, entry.buffers[1]);
        // Stops a list that repeats channels: with two per direction, the third input entry raises
        // active to 3 and is refused. This also keeps the slot index far below kChannelSlots.
        if (++active > count) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
    }
    return ASE_OK;
}

ASIOError AsioDrv::disposeBuffers() {
    if (!active_) return ASE_NotPresent;
    // Only the region pointers are cleared. The counts and channel maps stay, so a stop that comes
    // after this still builds the masks that start used.
    std::fill_n(inputBuffers_, std::min<LONG>(activeInputs_, kChannelSlots), nullptr);
    std::fill_n(outputBuffers_, std::min<LONG>(activeOutputs_, kChannelSlots), nullptr);
    return ASE_OK;
}

bool AsioDrv::UpdateChannelRunState(ULONG run) {
    ULONG outputMask = 0;
    ULONG inputMask = 0;
    // One bit per channel the host took: outputs 0 and 1 give mask 3, input 1 alone gives mask 2.
    // The remainder keeps the shift within 32 bits, and the device mask then drops anything above
    // channel 1.
    for (LONG i = 0; i < activeOutputs_; ++i) outputMask |= 1u << (ULONG(outputMap_[i]) % 32);
    for (LONG i = 0; i < activeInputs_; ++i) inputMask |= 1u << (ULONG(inputMap_[i]) % 32);
    outputMask &= kDeviceChannelMask;
    inputMask &= kDeviceChannelMask;
    // With no channel in use there is nothing to switch, which counts as success and sends no
    // request.
    if (!outputMask && !inputMask) return true;
    return DeviceClient().SetAsioRunState(run, outputMask, inputMask);
}

ASIOError AsioDrv::start() {
    if (!active_) return ASE_NotPresent;
    samplePosition_.store(0);
    frameCount_.store(0);
    // Held at 0 while the device is being set running, so an event that arrives early does not
    // reach the host or advance the counters just cleared.
    started_.store(0);
    if (!UpdateChannelRunState(1)) return ASE_HWMalfunction;
    lastSwitchMs_.store(timeGetTime());
    halfIndex_.store(0);
    // Last, because this is what lets the worker act: the time, the half index and the counters
    // must already hold their starting values. If the device refuses to run, it stays 0.
    started_.store(1);
    return ASE_OK;
}

ASIOError AsioDrv::stop() {
    if (!active_) return ASE_NotPresent;
    if (!started_.load()) return ASE_InvalidMode;
    // Cleared before the device is told, so events still arriving during the request start no
    // further buffer switch.
    started_.store(0);
    return UpdateChannelRunState(0) ? ASE_OK : ASE_HWMalfunction;
}

ASIOError AsioDrv::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (!active_) return ASE_NotPresent;
    if (!samplePosition || !timeStamp) return ASE_InvalidParameter;
    // The position of the half the host is working on, one switch behind the
    // one the last switch handed over.
    const LONG position = samplePosition_.load();
    samplePosition->hi = 0;
    // With 256 frames the first three switches store 0, 256 and 512, and this reports 0, 0 and
    // 256. The test for 0 keeps the first one from going negative and wrapping.
    samplePosition->lo = position == 0 ? 0 : ULONG(position - hostBufferSize_.load());
    *timeStamp = Nanoseconds(lastSwitchMs_.load());
    return ASE_OK;
}

DWORD WINAPI AsioDrv::BufferThreadProc(LPVOID self) {
    auto& driver = *static_cast<AsioDrv*>(self);
    for (;;) {
        WaitForSingleObject(driver.bufferEvent_, INFINITE);
        if (driver.active_ && driver.started_.load()) driver.OnBufferEvent();
        // Checked after each wake-up because StopWorker uses the same event to end the wait.
        // threadDone_ is set only once no more host callbacks can come from this thread.
        if (driver.stopThread_.load() == 1) break;
    }
    SetEvent(driver.threadDone_);
    return 0;
}

void AsioDrv::OnBufferEvent() {
    if (!started_.load()) return;
    // Taken before the host's callback, so the stamp marks the arrival of the event and does not
    // include the host's processing time.
    lastSwitchMs_.store(timeGetTime());
    // frameCount_ grows only at the end of SwitchBuffers, so here it still holds the frames of
    // earlier switches, which is the first frame of this half.
    samplePosition_.store(frameCount_.load());
    SwitchBuffers();
}

void AsioDrv::SwitchBuffers() {
    ASIOCallbacks* callbacks = callbacks_.load();
    const LONG half = halfIndex_.load();
    if (callbacks && timeInfoMode_.load()) {
        AsioTimeInfo& info = time_.timeInfo;
        info.systemTime = Nanoseconds(lastSwitchMs_.load());
        info.samplePosition = {0, ULONG(samplePosition_.load())};
        const double rate = sampleRate_.load();
        info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        // Compared with the rate of the previous switch and then overwritten, so a change is
        // flagged on one switch only.
        if (info.sampleRate != rate) info.flags |= kSampleRateChanged;
        info.sampleRate = rate;
        if (callbacks->bufferSwitchTimeInfo) callbacks->bufferSwitchTimeInfo(&time_, half, ASIOTrue);
    } else if (callbacks && callbacks->bufferSwitch) {
        callbacks->bufferSwitch(half, ASIOTrue);
    }
    // Flipped after the callback, and also when the host was not called, so the index advances
    // once per handled event: 0, 1, 0, 1 from start on.
    halfIndex_.store(half == 0 ? 1 : 0);
    frameCount_.fetch_add(hostBufferSize_.load());
}

}  // namespace velmoasio
