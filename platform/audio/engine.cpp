// The engine's stream table, the way to a device's wave filter, and what a
// departing device does to its streams. The locks of one stream are in
// engine_stream.h; the table lock guards the map only and is never held
// while a stream is called or waited for.
#include "platform/audio/engine.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/audio/engine_stream.h"
#include "platform/pnp/departure.h"
#include "platform/portcls/inspect.h"

namespace audio {

using detail::Call;
using detail::Stream;

namespace {

// A device node that can take a stream now.
bool isPresent(const std::optional<pnp::DeviceNode>& node) {
    // openOn reads functionDevice to reach the miniport, so a node without one is refused here
    // along with a node that is missing, not started or on its way out.
    return node && node->started && !node->removing && node->functionDevice;
}

// Clamps instead of casting: on a 64-bit build a plain cast would cut 0x140000000 bytes (5 GiB)
// down to 0x40000000, while this gives 0xFFFFFFFF.
ULONG clampedSize(size_t size) { return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(size); }

pc::WaitFor waitFor(bool whole) { return whole ? pc::WaitFor::Whole : pc::WaitFor::FirstFrame; }

}  // namespace

// Streams are held by shared_ptr so that a call which has found its stream keeps a live object
// even after close has taken the entry out of the map.
struct Engine::State {
    explicit State(pnp::Manager& m) : manager(m) {}

    pnp::Manager& manager;
    uint64_t listener = 0;
    mutable std::mutex lock;
    std::map<uint64_t, std::shared_ptr<Stream>> streams;
    // Starts at 1 and only grows, so 0 stays free to mean no stream and an old id does not come to
    // name a newer stream.
    uint64_t nextStream = 1;
    detail::FilterLocks filters;

    std::shared_ptr<Stream> find(uint64_t id) const {
        std::lock_guard guard(lock);
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Finding and erasing under one hold of the lock gives the stream to a single caller: of two
    // closes with the same id, the second gets null and reports STATUS_INVALID_HANDLE.
    std::shared_ptr<Stream> take(uint64_t id) {
        std::lock_guard guard(lock);
        auto it = streams.find(id);
        if (it == streams.end()) return nullptr;
        std::shared_ptr<Stream> stream = std::move(it->second);
        streams.erase(it);
        return stream;
    }

    void nodeLeft(const pnp::DeviceNode& node);
    NTSTATUS openOn(Stream& stream, const pnp::DeviceInterface& target, const pc::PcmFormat& format, StreamInfo& info);

    // Runs `operation`(pin, stream) inside one call on the stream.
    template <typename Operation>
    NTSTATUS onPin(uint64_t id, Operation&& operation) {
        std::shared_ptr<Stream> stream = find(id);
        if (!stream) return STATUS_INVALID_HANDLE;
        // May block here until another call on the stream ends; the table lock was already
        // released in find, so other streams are not held up.
        Call call(*stream);
        // Looked at again now that the stream is held: a close may have marked it between the
        // lookup and this point.
        if (stream->closed.load()) return STATUS_INVALID_HANDLE;
        // The stream is still listed but its pin was closed when the device left; the id stays
        // known until the client closes it.
        if (!stream->pin) return STATUS_DEVICE_NOT_CONNECTED;
        return operation(*stream->pin, *stream);
    }
};

void Engine::State::nodeLeft(const pnp::DeviceNode& node) {
    // failPin needs only pinLock, so it can wake a call that is waiting, and closePin then takes
    // the pin out. insideCall() is passed because a thread cannot wait for a call it is itself
    // inside; there the destructor of Call closes the pin once `gone` is set.
    pnp::closeDepartedStreams(
        lock, streams, node.instanceId, detail::insideCall(),
        [](Stream& stream) { failPin(stream, STATUS_DEVICE_NOT_CONNECTED); }, [](Stream& stream) { closePin(stream); });
}

Engine::Engine(pnp::Manager& manager) : state_(std::make_unique<State>(manager)) {
    State* state = state_.get();
    // The listener captures the State, not the Engine, and the destructor removes it before the
    // State goes. Arrivals need no work, as open looks the devices up afresh each time.
    state_->listener = manager.addNodeListener([state](const pnp::DeviceNode& node, bool arrived) {
        if (!arrived) state->nodeLeft(node);
    });
}

Engine::~Engine() {
    state_->manager.removeNodeListener(state_->listener);
    pnp::closeAllStreams(
        state_->lock, state_->streams,
        [](Stream& stream) {
            // Set before the pin is failed, so that a call that gets the stream afterwards is
            // turned away in onPin.
            stream.closed.store(true);
            failPin(stream, STATUS_CANCELLED);
        },
        [](Stream& stream) { closePin(stream); });
}

// Runs inside the Call that open makes on the new stream. It goes from node to miniport to
// streaming pin, and leaves the pin in the stream only when every step succeeded.
NTSTATUS Engine::State::openOn(Stream& stream, const pnp::DeviceInterface& target, const pc::PcmFormat& format,
                               StreamInfo& info) {
    // Checked once the stream is listed: a departure from here on finds it
    // and waits for this call, so the stack stays while the pin opens.
    const std::optional<pnp::DeviceNode> node = manager.nodeByInstanceId(target.instanceId);
    if (!isPresent(node)) return STATUS_NO_SUCH_DEVICE;
    PMINIPORT miniport = pc::subdeviceMiniport(node->functionDevice, target.referenceString.c_str());
    if (!miniport) return STATUS_NO_SUCH_DEVICE;

    const bool capture = stream.direction == Direction::Capture;
    pc::WavePin* pin = nullptr;
    NTSTATUS status;
    {
        std::lock_guard filter(*stream.filter);
        PPCFILTER_DESCRIPTOR description = nullptr;
        ULONG pinId = 0;
        // Each step runs only if the one before succeeded, so `status` ends as that of the first
        // refusal. A miniport that reports success but gives no description counts as
        // STATUS_NO_SUCH_DEVICE.
        status = miniport->GetDescription(&description);
        if (NT_SUCCESS(status))
            status = description ? pc::findStreamingPin(*description, capture, pinId) : STATUS_NO_SUCH_DEVICE;
        if (NT_SUCCESS(status)) status = pc::WavePin::open(*miniport, pinId, capture, format, &pin);
    }
    // Released on success and failure alike, which is why the status is looked at only afterwards.
    miniport->Release();
    if (!NT_SUCCESS(status)) return status;
    {
        // From here on failPin can reach the pin. A departure handled earlier found a null pointer
        // and could fail nothing, hence the look at `gone` that follows.
        std::lock_guard guard(stream.pinLock);
        stream.pin = pin;
    }
    // Left while it opened, on this thread: the call's end closes it.
    if (stream.gone.load()) return STATUS_DEVICE_NOT_CONNECTED;
    info.format = {format.rate, format.channels, format.bitsPerSample};
    info.framesPerPeriod = pin->framesPerPeriod();
    info.queueFrames = pin->queueFrames();
    return STATUS_SUCCESS;
}

NTSTATUS Engine::open(Direction direction, const Format& format, uint64_t& stream, StreamInfo& info) {
    stream = 0;
    info = {};
    // Direction has a uint32_t base and can hold a value such as 2, which would otherwise be taken
    // for capture below.
    if (direction != Direction::Render && direction != Direction::Capture) return STATUS_INVALID_PARAMETER;
    const pc::PcmFormat wanted{format.rate, format.channels, format.bitsPerSample};
    if (!pc::isRepresentable(wanted)) return STATUS_INVALID_PARAMETER;
    try {
        const GUID& category = direction == Direction::Render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE;
        std::optional<pnp::DeviceInterface> target;
        // The first enabled interface on a present node is taken, and openOn is tried on that one
        // alone: if it refuses the format, the next interface is not tried.
        for (const pnp::DeviceInterface& entry : state_->manager.interfaces(&category)) {
            if (!entry.enabled || !isPresent(state_->manager.nodeByInstanceId(entry.instanceId))) continue;
            target = entry;
            break;
        }
        if (!target) return STATUS_NO_SUCH_DEVICE;

        auto entry = std::make_shared<Stream>();
        entry->direction = direction;
        entry->instanceId = target->instanceId;
        // Two streams on the same node and reference string get the same lock here, which is what
        // serialises their calls into the miniport.
        entry->filter = state_->filters.of(target->instanceId, target->referenceString);
        uint64_t id = 0;
        {
            std::lock_guard guard(state_->lock);
            // The client learns the id only at the end of a successful open, so its own calls
            // cannot reach the stream before then.
            id = state_->nextStream++;
            state_->streams.emplace(id, entry);
        }
        NTSTATUS status;
        {
            // The scope ends the call before the status is checked: if the device left meanwhile,
            // the destructor of Call closes the pin before the stream is dropped below.
            Call call(*entry);
            status = state_->openOn(*entry, *target, wanted, info);
        }
        if (!NT_SUCCESS(status)) {
            state_->take(id);
            info = {};
            return status;
        }
        stream = id;
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS Engine::start(uint64_t stream) {
    return state_->onPin(stream, [](pc::WavePin& pin, Stream& entry) {
        // Start changes the state of the stream and so takes the filter's lock. Write, read and
        // drain do not: they may wait, and holding it would stall start and close on the filter's
        // other streams.
        std::lock_guard filter(*entry.filter);
        return pin.start();
    });
}

NTSTATUS Engine::write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs,
                       bool whole) {
    accepted = 0;
    return state_->onPin(stream, [&](pc::WavePin& pin, Stream&) {
        // A call moves at most what a 32-bit count holds; the rest is the next call's.
        ULONG taken = 0;
        const NTSTATUS status = pin.write(data.data(), clampedSize(data.size()), taken, timeoutMs, waitFor(whole));
        // Copied whatever the status, so the client also learns of bytes that moved before a
        // failure.
        accepted = taken;
        return status;
    });
}

NTSTATUS Engine::read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs, bool whole) {
    got = 0;
    return state_->onPin(stream, [&](pc::WavePin& pin, Stream&) {
        ULONG delivered = 0;
        const NTSTATUS status = pin.read(data.data(), clampedSize(data.size()), delivered, timeoutMs, waitFor(whole));
        got = delivered;
        return status;
    });
}

NTSTATUS Engine::drain(uint64_t stream, uint32_t timeoutMs) {
    // Holds the stream while it waits, so other calls on it queue behind the drain; close can
    // still cut it short through failPin.
    return state_->onPin(stream, [&](pc::WavePin& pin, Stream&) { return pin.drain(timeoutMs); });
}

NTSTATUS Engine::counters(uint64_t stream, StreamCounters& out) {
    out = {};
    // Counts as a call on the stream like the others, so it waits behind a read or write in
    // progress.
    return state_->onPin(stream, [&](pc::WavePin& pin, Stream&) {
        const pc::WavePinCounters counters = pin.counters();
        out.frames = counters.frames;
        out.gapFrames = counters.gapFrames;
        out.queuedFrames = counters.queuedFrames;
        out.periods = counters.periods;
        return STATUS_SUCCESS;
    });
}

NTSTATUS Engine::close(uint64_t stream) {
    // Taken out of the table first, so no new call can find the stream while this one waits for
    // the call in progress.
    std::shared_ptr<Stream> entry = state_->take(stream);
    if (!entry) return STATUS_INVALID_HANDLE;
    // A call waiting on the stream ends now rather than at its timeout.
    entry->closed.store(true);
    failPin(*entry, STATUS_CANCELLED);
    Call call(*entry);
    // If the device left earlier the pin is already null and this does nothing; the close still
    // succeeds.
    closePin(*entry);
    return STATUS_SUCCESS;
}

size_t Engine::openStreams() const {
    // Counts table entries, so a stream that is still opening is included.
    std::lock_guard guard(state_->lock);
    return state_->streams.size();
}

}  // namespace audio
