// The host's side of IASIO; see asio_host.h.
#include "tools/velmo-asio/asio_host.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace velmo::asiohost {
namespace {

// The process's host, for the driver's context-free callbacks.
std::atomic<AsioHost*> gHost{nullptr};

// The monotonic clock does not jump when the wall time is set, so differences between two readings
// are true durations. Seconds are widened to 64 bits before the multiplication, so the product
// cannot overflow a narrower type: 3 s and 250 ns give 3000000250.
int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Named {
    LONG value;
    const char* name;
};

// For messages only: prepare compares the type number itself, so a missing entry costs a readable
// name and nothing else.
constexpr Named kSampleTypes[] = {
    {ASIOSTInt16MSB, "Int16MSB"},       {ASIOSTInt24MSB, "Int24MSB"},       {ASIOSTInt32MSB, "Int32MSB"},
    {ASIOSTFloat32MSB, "Float32MSB"},   {ASIOSTFloat64MSB, "Float64MSB"},   {ASIOSTInt32MSB16, "Int32MSB16"},
    {ASIOSTInt32MSB18, "Int32MSB18"},   {ASIOSTInt32MSB20, "Int32MSB20"},   {ASIOSTInt32MSB24, "Int32MSB24"},
    {ASIOSTInt16LSB, "Int16LSB"},       {ASIOSTInt24LSB, "Int24LSB"},       {ASIOSTInt32LSB, "Int32LSB"},
    {ASIOSTFloat32LSB, "Float32LSB"},   {ASIOSTFloat64LSB, "Float64LSB"},   {ASIOSTInt32LSB16, "Int32LSB16"},
    {ASIOSTInt32LSB18, "Int32LSB18"},   {ASIOSTInt32LSB20, "Int32LSB20"},   {ASIOSTInt32LSB24, "Int32LSB24"},
    {ASIOSTDSDInt8LSB1, "DSDInt8LSB1"}, {ASIOSTDSDInt8MSB1, "DSDInt8MSB1"}, {ASIOSTDSDInt8NER8, "DSDInt8NER8"},
};

constexpr Named kErrors[] = {
    {ASE_OK, "ASE_OK"},
    {ASE_SUCCESS, "ASE_SUCCESS"},
    {ASE_NotPresent, "ASE_NotPresent"},
    {ASE_HWMalfunction, "ASE_HWMalfunction"},
    {ASE_InvalidParameter, "ASE_InvalidParameter"},
    {ASE_InvalidMode, "ASE_InvalidMode"},
    {ASE_SPNotAdvancing, "ASE_SPNotAdvancing"},
    {ASE_NoClock, "ASE_NoClock"},
    {ASE_NoMemory, "ASE_NoMemory"},
};

// Taking the table by reference lets its length be deduced. The first match wins, and a value not
// in the table keeps its number, so type 99 reads "type 99".
template <size_t N>
std::string nameIn(const Named (&table)[N], LONG value, const char* otherwise) {
    for (const Named& entry : table)
        if (entry.value == value) return entry.name;
    return std::string(otherwise) + " " + std::to_string(value);
}

}  // namespace

std::string sampleTypeName(ASIOSampleType type) { return nameIn(kSampleTypes, type, "type"); }
std::string errorName(ASIOError error) { return nameIn(kErrors, error, "error"); }

const char* stateName(HostState state) {
    switch (state) {
        case HostState::Loaded: return "loaded";
        case HostState::Initialised: return "initialised";
        case HostState::Prepared: return "prepared";
        case HostState::Running: return "running";
    }
    // Reached only by a value outside the four states. With no default above, a compiler can warn
    // when a new state is left out.
    return "?";
}

// The callbacks are filled by position, so their order must follow the fields of ASIOCallbacks.
// The host puts itself in gHost last, with release order, so that a callback which loads the
// pointer with acquire sees the members already initialised.
AsioHost::AsioHost(IASIO* driver)
    : driver_(driver),
      callbacks_{&AsioHost::bufferSwitch, &AsioHost::sampleRateDidChange, &AsioHost::asioMessage,
                 &AsioHost::bufferSwitchTimeInfo} {
    gHost.store(this, std::memory_order_release);
}

// Both calls do nothing in states they do not apply to, so this works from any state. They call
// into driver_, which the host does not own and which must therefore still exist here.
AsioHost::~AsioHost() {
    stop();
    dispose();
    AsioHost* self = this;
    // Clears the pointer only if it still names this host; if another host has been constructed
    // since, its entry stays.
    gHost.compare_exchange_strong(self, nullptr);
}

// The driver's init answers with an ASIOBool, not an ASE code, hence the comparison with ASIOTrue.
// On failure the state is left as it was, and prepare must not be tried.
bool AsioHost::init(std::string& error) {
    if (driver_->init(nullptr) != ASIOTrue) {
        char text[128] = {};
        driver_->getErrorMessage(text);
        // The text is cut at the buffer's end whatever the driver wrote, and a driver that wrote
        // nothing leaves it empty, which selects the stock message.
        text[sizeof text - 1] = '\0';
        error = text[0] ? text : "the driver gave no reason";
        return false;
    }
    state_ = HostState::Initialised;
    return true;
}

// A failed call does not end the query: its result is stored beside the values it should have
// filled, so the caller must check that result before using them.
DriverFacts AsioHost::query() {
    DriverFacts facts;
    char name[33] = {};
    driver_->getDriverName(name);
    facts.name = name;
    facts.version = driver_->getDriverVersion();
    facts.channelsResult = driver_->getChannels(&facts.inputs, &facts.outputs);
    facts.sizesResult =
        driver_->getBufferSize(&facts.minSize, &facts.maxSize, &facts.preferredSize, &facts.granularity);
    facts.latenciesResult = driver_->getLatencies(&facts.inputLatency, &facts.outputLatency);
    facts.rateResult = driver_->getSampleRate(&facts.rate);
    for (double rate : kCommonRates)
        if (driver_->canSampleRate(rate) == ASE_OK) facts.rates.push_back(rate);
    // A driver fills as many clock sources as it has, up to what it is offered.
    ASIOClockSource clocks[16] = {};
    // The count goes in as the room offered and comes back as the number of sources. It is clamped
    // before use as a length: 20 becomes 16 and -1 becomes 0, so the copy stays inside the array.
    LONG count = LONG(std::size(clocks));
    facts.clocksResult = driver_->getClockSources(clocks, &count);
    if (facts.clocksResult == ASE_OK)
        facts.clocks.assign(clocks, clocks + std::clamp<LONG>(count, 0, LONG(std::size(clocks))));
    // Without a valid channel count there is nothing to loop over, and the channel list stays
    // empty. Inputs come first because the outer loop runs from 1 down to 0.
    if (facts.channelsResult == ASE_OK) {
        for (int input = 1; input >= 0; --input) {
            const LONG channels = input ? facts.inputs : facts.outputs;
            for (LONG channel = 0; channel < channels; ++channel) {
                ASIOChannelInfo info{};
                info.channel = channel;
                info.isInput = input ? ASIOTrue : ASIOFalse;
                ChannelFacts seen;
                seen.channel = channel;
                seen.input = input != 0;
                seen.result = driver_->getChannelInfo(&info);
                seen.active = info.isActive == ASIOTrue;
                seen.group = info.channelGroup;
                seen.type = info.type;
                info.name[sizeof info.name - 1] = '\0';
                seen.name = info.name;
                facts.channels.push_back(seen);
            }
        }
    }
    if (facts.rateResult == ASE_OK) rate_ = facts.rate;
    return facts;
}

bool AsioHost::useRate(double rate, std::string& error) {
    const ASIOError can = driver_->canSampleRate(rate);
    if (can != ASE_OK) {
        error = "the driver cannot run at " + std::to_string(LONG(rate)) + " Hz (" + errorName(can) + ")";
        return false;
    }
    double now = 0;
    // A driver already at this rate is not asked to set it again, which spares a needless change.
    // The comparison is exact, so any other value goes on to setSampleRate.
    if (driver_->getSampleRate(&now) == ASE_OK && now == rate) {
        rate_ = rate;
        return true;
    }
    const ASIOError set = driver_->setSampleRate(rate);
    if (set != ASE_OK) {
        error = "the driver refused " + std::to_string(LONG(rate)) + " Hz (" + errorName(set) +
                "; another program may be streaming)";
        return false;
    }
    rate_ = rate;
    return true;
}

// Assigning may reallocate both arrays, so this must not run while switches are being taken, and
// spans handed out earlier become invalid. Both arrays get the same length because takeSwitch
// checks only the first.
void AsioHost::keepSwitchTimes(size_t switches) {
    times_.assign(switches, 0);
    endTimes_.assign(switches, 0);
    timesKept_.store(0, std::memory_order_relaxed);
}

std::span<const int64_t> AsioHost::switchTimes() const {
    // The acquire load pairs with the release store in takeSwitch: every entry below the count is
    // completely written, so the span can be read during a run.
    return {times_.data(), std::min(times_.size(), timesKept_.load(std::memory_order_acquire))};
}

std::span<const int64_t> AsioHost::switchEndTimes() const {
    return {endTimes_.data(), std::min(endTimes_.size(), timesKept_.load(std::memory_order_acquire))};
}

bool AsioHost::prepare(const Layout& layout, Processor& processor, std::string& error) {
    LONG inputs = 0;
    LONG outputs = 0;
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (driver_->getChannels(&inputs, &outputs) != ASE_OK ||
        driver_->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) {
        error = "the driver does not tell its channels and buffer sizes";
        return false;
    }
    if (layout.inputs > inputs || layout.outputs > outputs) {
        error = "the driver has " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) + " outputs";
        return false;
    }
    // With a range of 64 to 1024 and 256 preferred, a layout size of 0 gives 256, while 2048 is
    // refused below.
    const LONG size = layout.bufferSize ? layout.bufferSize : preferred;
    if (size < minSize || size > maxSize) {
        error = "buffer size " + std::to_string(size) + " is outside the driver's " + std::to_string(minSize) + " to " +
                std::to_string(maxSize);
        return false;
    }
    infos_.clear();
    auto add = [&](bool input, LONG count) {
        for (LONG channel = 0; channel < count; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            if (driver_->getChannelInfo(&info) != ASE_OK || info.type != ASIOSTInt32LSB) {
                info.name[sizeof info.name - 1] = '\0';
                error = std::string(input ? "input " : "output ") + std::to_string(channel) + " (" + info.name +
                        ") carries " + sampleTypeName(info.type) + "; this host handles Int32LSB only";
                return false;
            }
            // The buffer pointers start null so that, after createBuffers, a channel the driver
            // left without memory can be recognised.
            infos_.push_back({input ? ASIOTrue : ASIOFalse, channel, {nullptr, nullptr}});
        }
        return true;
    };
    // The short circuit stops at the first direction that fails, so the error text describes that
    // failure. The order decides only how the infos are handed to the driver; the tables below are
    // indexed by channel number either way.
    if (layout.outputsFirst ? !(add(false, layout.outputs) && add(true, layout.inputs))
                            : !(add(true, layout.inputs) && add(false, layout.outputs)))
        return false;

    // Cleared before createBuffers, so that a request the driver raises during that call or later
    // is kept.
    resetRequested_.store(false, std::memory_order_release);
    // callbacks_ is a member rather than a local because the driver goes on calling through it
    // after this function returns.
    const ASIOError created = driver_->createBuffers(infos_.data(), LONG(infos_.size()), size, &callbacks_);
    if (created != ASE_OK) {
        error = "the driver could not create " + std::to_string(infos_.size()) + " buffers of " + std::to_string(size) +
                " frames (" + errorName(created) + ")";
        return false;
    }
    for (int half = 0; half < 2; ++half) {
        inputs_[half].assign(size_t(layout.inputs), nullptr);
        outputs_[half].assign(size_t(layout.outputs), nullptr);
    }
    for (const ASIOBufferInfo& info : infos_) {
        if (!info.buffers[0] || !info.buffers[1]) {
            // The buffers are given back here directly, because state_ becomes Prepared only at
            // the end and dispose acts in no other state.
            driver_->disposeBuffers();
            error = std::string("the driver gave no buffer to ") + (info.isInput ? "input " : "output ") +
                    std::to_string(info.channelNum);
            return false;
        }
        for (int half = 0; half < 2; ++half) {
            if (info.isInput)
                inputs_[half][size_t(info.channelNum)] = static_cast<const int32_t*>(info.buffers[half]);
            else
                outputs_[half][size_t(info.channelNum)] = static_cast<int32_t*>(info.buffers[half]);
        }
    }
    // Both halves start silent: the first switch plays what half 1 holds.
    for (int half = 0; half < 2; ++half)
        for (int32_t* output : outputs_[half]) std::memset(output, 0, size_t(size) * sizeof(int32_t));
    // Only the address is kept, so the processor must outlive the run. No switch can use it yet,
    // since accepting_ stays false until start.
    processor_ = &processor;
    bufferSize_ = size;
    state_ = HostState::Prepared;
    return true;
}

bool AsioHost::start(std::string& error) {
    if (state_ != HostState::Prepared) {
        error = std::string("cannot start a host that is ") + stateName(state_);
        return false;
    }
    // Each run counts from zero, which also drops the switch times of the run before; the resync
    // count carries on.
    switches_.store(0, std::memory_order_relaxed);
    position_.store(0, std::memory_order_relaxed);
    timesKept_.store(0, std::memory_order_relaxed);
    // Opened before the driver starts, since a driver may deliver its first switch from inside
    // start, and that one would otherwise be dropped.
    accepting_.store(true, std::memory_order_release);
    const ASIOError started = driver_->start();
    if (started != ASE_OK) {
        accepting_.store(false, std::memory_order_release);
        error = "the driver did not start (" + errorName(started) + ")";
        return false;
    }
    state_ = HostState::Running;
    return true;
}

void AsioHost::stop() {
    if (state_ != HostState::Running) return;
    // This store and the load of inSwitch_ below mirror onSwitch, which raises inSwitch_ and then
    // reads accepting_. With sequential consistency at least one side sees the other: either the
    // switch finds the gate closed, or the loop here sees it and waits. Weaker ordering would let
    // both miss.
    accepting_.store(false, std::memory_order_seq_cst);
    driver_->stop();
    // The driver's thread may have been inside a switch when it stopped.
    while (inSwitch_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    // The buffers remain, so start may follow again without another prepare.
    state_ = HostState::Prepared;
}

void AsioHost::dispose() {
    // A running host is not disposed of: stop must come first, so that no switch is using the
    // buffers or the processor when they go.
    if (state_ != HostState::Prepared) return;
    driver_->disposeBuffers();
    processor_ = nullptr;
    state_ = HostState::Initialised;
}

void AsioHost::onSwitch(LONG half) {
    // The half indexes two-element arrays, so any other number is ignored before it can reach
    // them.
    if (half != 0 && half != 1) return;
    inSwitch_.fetch_add(1, std::memory_order_seq_cst);
    if (accepting_.load(std::memory_order_seq_cst)) takeSwitch(half);
    inSwitch_.fetch_sub(1, std::memory_order_seq_cst);
}

void AsioHost::takeSwitch(LONG half) {
    Processor* processor = processor_;
    // Relaxed is enough, as the count advances only on this thread. Once the reserved room is
    // full, switches are still processed but no longer timed: with room for 1000, the 1001st
    // leaves no entry.
    const size_t kept = timesKept_.load(std::memory_order_relaxed);
    const bool timed = kept < times_.size();
    if (timed) times_[kept] = monotonicNs();
    Half view;
    view.position = position_.load(std::memory_order_relaxed);
    view.frames = bufferSize_;
    view.inputs = inputs_[half];
    view.outputs = outputs_[half];
    processor->process(view);
    if (timed) {
        endTimes_[kept] = monotonicNs();
        // Published only after both times are written, so the start and end spans cover the same
        // switches.
        timesKept_.store(kept + 1, std::memory_order_release);
    }
    // Advances by one buffer per switch, after the processor is done: with 256 frames the halves
    // begin at 0, 256, 512.
    position_.store(view.position + bufferSize_, std::memory_order_release);
    switches_.fetch_add(1, std::memory_order_acq_rel);
}

void AsioHost::bufferSwitch(LONG half, ASIOBool) {
    if (AsioHost* host = gHost.load(std::memory_order_acquire)) host->onSwitch(half);
}

// The time information is neither read nor changed. A driver uses this entry in place of
// bufferSwitch when the host answers 1 to kAsioSupportsTimeInfo, so both lead to the same
// onSwitch.
ASIOTime* AsioHost::bufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool) {
    if (AsioHost* host = gHost.load(std::memory_order_acquire)) host->onSwitch(half);
    return time;
}

void AsioHost::sampleRateDidChange(ASIOSampleRate) {
    // A rate the host did not choose: its buffers no longer mean what it
    // planned, so it rebuilds as after a reset request.
    if (AsioHost* host = gHost.load(std::memory_order_acquire))
        host->resetRequested_.store(true, std::memory_order_release);
}

LONG AsioHost::asioMessage(LONG selector, LONG value, void*, double*) {
    AsioHost* host = gHost.load(std::memory_order_acquire);
    switch (selector) {
        // Here value holds the selector being asked about. This list must match the cases below,
        // or a driver would be told wrongly what it may send.
        case kAsioSelectorSupported:
            return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                           value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo ||
                           value == kAsioBufferSizeChange || value == kAsioOverload
                       ? 1
                       : 0;
        case kAsioEngineVersion: return 2;
        case kAsioResetRequest:
        case kAsioBufferSizeChange:
        case kAsioLatenciesChanged:
            // Only a flag is set, because rebuilding from inside the driver's own call would
            // dispose of buffers while the driver is still at work. The answer is 1 even when no
            // host is registered.
            if (host) host->resetRequested_.store(true, std::memory_order_release);
            return 1;
        case kAsioResyncRequest:
        case kAsioOverload:
            if (host) host->resyncs_.fetch_add(1, std::memory_order_relaxed);
            return 1;
        case kAsioSupportsTimeInfo: return 1;
        default: return 0;
    }
}

}  // namespace velmo::asiohost
