// An ASIO host over a driver's IASIO, in the order audio applications call
// it: init; every query (name, version, channels, buffer sizes, latencies,
// rate, canSampleRate over the common rates, clock sources, each channel's
// description); createBuffers with the outputs and inputs in the order the
// layout asks; start; the switches; stop; disposeBuffers.
//
// The driver calls back through plain functions, without a context word, so
// one AsioHost is the process's host while it lives (as in any ASIO host).
// Switches run on the driver's thread: they hand the half to the
// Processor, note the switch's time in storage reserved before start, and
// count; they never allocate, lock or wait. Everything else is the host's
// thread. A reset request (and the buffer-size and latency changes, which
// need the same rebuild) is only noted: the owner stops, disposes, releases
// the driver and creates it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "asio/asio.h"

namespace velmo::asiohost {

// The rates a host tries with canSampleRate.
inline constexpr double kCommonRates[] = {8000,  11025, 16000,  22050,  32000,  44100, 48000,
                                          88200, 96000, 176400, 192000, 352800, 384000};

struct ChannelFacts {
    LONG channel = 0;
    bool input = false;
    ASIOError result = ASE_OK;
    bool active = false;
    LONG group = 0;
    ASIOSampleType type = 0;
    std::string name;
};

// What a host learns from the driver before it streams.
struct DriverFacts {
    std::string name;
    LONG version = 0;
    ASIOError channelsResult = ASE_OK;
    LONG inputs = 0;
    LONG outputs = 0;
    ASIOError sizesResult = ASE_OK;
    LONG minSize = 0;
    LONG maxSize = 0;
    LONG preferredSize = 0;
    LONG granularity = 0;
    ASIOError latenciesResult = ASE_OK;
    LONG inputLatency = 0;
    LONG outputLatency = 0;
    ASIOError rateResult = ASE_OK;
    double rate = 0;
    std::vector<double> rates;  // the common rates canSampleRate accepted
    ASIOError clocksResult = ASE_OK;
    std::vector<ASIOClockSource> clocks;
    std::vector<ChannelFacts> channels;  // inputs, then outputs
};

// "Int32LSB" and the like; "type N" for a number the standard does not name.
std::string sampleTypeName(ASIOSampleType type);
// "ASE_NotPresent" and the like, for messages.
std::string errorName(ASIOError error);

// One half of every buffer, as the processor sees it on the driver's thread.
struct Half {
    int64_t position = 0;  // the first frame's number since start
    LONG frames = 0;
    std::span<const int32_t* const> inputs;
    std::span<int32_t* const> outputs;
};

class Processor {
public:
    virtual ~Processor() = default;
    // Reads the inputs and fills every output; no allocation, no waiting.
    virtual void process(const Half& half) = 0;
};

struct Layout {
    LONG inputs = 0;           // channels 0 .. inputs - 1
    LONG outputs = 0;          // channels 0 .. outputs - 1
    bool outputsFirst = true;  // the order of the buffer infos
    LONG bufferSize = 0;       // 0: the driver's preferred size
};

enum class HostState { Loaded, Initialised, Prepared, Running };
const char* stateName(HostState state);

class AsioHost {
public:
    explicit AsioHost(IASIO* driver);
    ~AsioHost();  // stops and disposes what is left
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // init; false with the driver's error message when it does not come up.
    bool init(std::string& error);
    // Every query; after createBuffers again for what the buffers changed.
    DriverFacts query();
    // canSampleRate, then setSampleRate when it differs; before prepare.
    bool useRate(double rate, std::string& error);
    // Room for the times of `switches` switches, taken before start.
    void keepSwitchTimes(size_t switches);
    // createBuffers with the host's callbacks; the channels must be 32-bit
    // little-endian integers, which is all this host converts.
    bool prepare(const Layout& layout, Processor& processor, std::string& error);
    bool start(std::string& error);
    // Returns once no switch is under way.
    void stop();
    void dispose();

    HostState state() const { return state_; }
    LONG bufferSize() const { return bufferSize_; }
    double sampleRate() const { return rate_; }
    bool resetRequested() const { return resetRequested_.load(std::memory_order_acquire); }
    // kAsioResyncRequest and kAsioOverload, counted.
    uint64_t resyncs() const { return resyncs_.load(std::memory_order_relaxed); }
    uint64_t switches() const { return switches_.load(std::memory_order_acquire); }
    // Frames handed over so far (the next half's position).
    int64_t position() const { return position_.load(std::memory_order_acquire); }
    // The switch times kept, in nanoseconds of the monotonic clock: when
    // each switch came, and when the host was done with its half.
    std::span<const int64_t> switchTimes() const;
    std::span<const int64_t> switchEndTimes() const;

private:
    static void bufferSwitch(LONG half, ASIOBool direct);
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct);
    static void sampleRateDidChange(ASIOSampleRate rate);
    static LONG asioMessage(LONG selector, LONG value, void* message, double* opt);
    void onSwitch(LONG half);
    void takeSwitch(LONG half);

    IASIO* driver_;
    HostState state_ = HostState::Loaded;
    ASIOCallbacks callbacks_;
    std::vector<ASIOBufferInfo> infos_;
    // Per half, the channels' buffers in channel order.
    std::vector<const int32_t*> inputs_[2];
    std::vector<int32_t*> outputs_[2];
    Processor* processor_ = nullptr;
    LONG bufferSize_ = 0;
    double rate_ = 0;
    std::vector<int64_t> times_;
    std::vector<int64_t> endTimes_;
    std::atomic<size_t> timesKept_{0};
    // Switches are taken from start until stop; stop waits out one under way,
    // so that what it uses may go once stop returns.
    std::atomic<bool> accepting_{false};
    std::atomic<int> inSwitch_{0};
    std::atomic<bool> resetRequested_{false};
    std::atomic<uint64_t> resyncs_{0};
    std::atomic<uint64_t> switches_{0};
    std::atomic<int64_t> position_{0};
};

}  // namespace velmo::asiohost
