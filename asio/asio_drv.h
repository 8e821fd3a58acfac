// AsioDrv: the driver object a host creates through COM. It answers the ASIO
// interface (identity, channels, buffer sizes, latencies, rates, the one
// clock source, channel descriptions), places the host's double buffers in
// the pool the kernel driver maps into this process, and runs the worker
// thread that turns the kernel driver's event, set once per device half-
// buffer, into the host's buffer switch. No sample passes through here.
//
// Host calls come on the host's threads; the worker calls bufferSwitch or
// bufferSwitchTimeInfo on its own, time-critical thread. The words both sides
// touch (started, stop request, half index, counters, rate, callbacks) are
// atomics; the period path allocates nothing, sends no request and copies no
// sample: one wait, one timeGetTime, a few stores and the host's callback.
#pragma once

#include <atomic>

#include "asio/asio.h"
#include "asio/com_base.h"
#include "platform/win/windows.h"

namespace velmoasio {

class AsioDrv final : public IASIO, public CUnknown {
public:
    static constexpr int kChannelSlots = 64;
    static constexpr ULONG kRequestedPoolBytes = 61440;

    explicit AsioDrv(IUnknown* outer);
    ~AsioDrv() override;

    VELMO_DELEGATE_UNKNOWN(GetOwner())
    LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // For the control panel and the device watcher, on the host's thread.
    bool IsStarted() const { return started_.load(); }
    void RefreshBlockFrames();
    // asioMessage(kAsioResetRequest) when the host gave callbacks with one.
    void RequestReset();

private:
    static DWORD WINAPI BufferThreadProc(LPVOID self);
    void OnBufferEvent();
    void SwitchBuffers();
    bool UpdateChannelRunState(ULONG run);
    void StartWorker();
    void StopWorker();
    LONG Message(LONG selector);

    LONG active_ = 0;
    std::atomic<LONG> started_{0};
    void* sharedBuffer_ = nullptr;
    ULONG sharedBytes_ = 0;  // what the driver says it mapped
    HANDLE bufferEvent_ = nullptr;
    HANDLE threadDone_ = nullptr;
    std::atomic<LONG> stopThread_{0};
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<LONG> blockFrames_{0};
    std::atomic<LONG> samplePosition_{0};
    std::atomic<DWORD> lastSwitchMs_{0};
    std::atomic<LONG> frameCount_{0};
    std::atomic<LONG> hostBufferSize_{0};
    LONG activeInputs_ = 0;
    LONG activeOutputs_ = 0;
    SHORT inputChannels_ = 0;
    SHORT outputChannels_ = 0;
    void* inputBuffers_[kChannelSlots] = {};
    void* outputBuffers_[kChannelSlots] = {};
    LONG inputMap_[kChannelSlots] = {};
    LONG outputMap_[kChannelSlots] = {};
    std::atomic<LONG> halfIndex_{0};
    char errorText_[128] = {};
    std::atomic<double> sampleRate_{0.0};
    ASIOTime time_ = {};
    std::atomic<bool> timeInfoMode_{false};
    UINT timerPeriod_ = 0;
    HANDLE thread_ = nullptr;
};

// The factory table's creation function: a new AsioDrv's non-delegating unknown.
CUnknown* CreateAsioDrv(IUnknown* outer, HRESULT* status);

}  // namespace velmoasio
