// The link's stream table, the way to a device's MIDI filter, and what a
// departing device does to its streams. The table lock guards the map only
// and is never held while a pin is called or waited for.
#include "platform/midi/local_midi_link.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <utility>

#include "platform/pnp/departure.h"
#include "platform/portcls/inspect.h"
#include "platform/portcls/midi_pin.h"

namespace midi {

namespace {

// Gives clients numbered MIDI ports and streams over the pins of local devices. Opening a stream
// enumerates the filters, lists a stream entry under a new id, then opens and starts a pin for it.
// Later operations look the id up and run on the pin one at a time per stream. Closing, device
// departure and destruction share one pattern: fail the pin so that a waiting call returns, then
// close it. Streams are held by shared pointers, so an entry erased from the table lives until the
// last call using it ends.
constexpr char kFilterName[] = "Midi";
// 100 ns units of the master clock per microsecond.
constexpr uint64_t kTicksPerUs = 10;

// Counts the stream operations in progress on this thread. A departure reported from inside one
// must not wait for that same operation to end, so nodeLeft passes this on.
thread_local int callDepth = 0;

bool isPresent(const pnp::DeviceNode& node) { return node.started && !node.removing && node.functionDevice; }

// The first sink pin of the filter that takes data in (render) or gives it out (capture).
bool findPin(const PCFILTER_DESCRIPTOR& filter, Direction direction, ULONG& pin) {
    const KSPIN_DATAFLOW flow = direction == Direction::Render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    // A filter without a pin table fails the search at once, and pin is written on a match alone.
    for (ULONG i = 0; filter.Pins && i < filter.PinCount; ++i) {
        const KSPIN_DESCRIPTOR& d = filter.Pins[i].KsPinDescriptor;
        if (d.Communication == KSPIN_COMMUNICATION_SINK && d.DataFlow == flow && d.DataRangesCount > 0) {
            pin = i;
            return true;
        }
    }
    return false;
}

// A MIDI filter of a present device, numbered as ports() numbers it.
struct Found {
    std::string instanceId;
    PMINIPORT miniport = nullptr;  // referenced
};

}  // namespace

// One open pin and what guards it. The calls mutex is taken before the filter lock or pinLock, and
// those two are not held together.
struct LocalMidiLink::Stream {
    std::string instanceId;
    Direction direction = Direction::Render;
    // Held for a whole operation, including any wait inside the pin, so operations on one stream
    // do not overlap.
    std::mutex calls;
    // Guards the pin pointer apart from calls, so that failPin can reach the pin while an
    // operation is still waiting on it.
    std::mutex pinLock;
    pc::MidiPin* pin = nullptr;  // null until opened and once closed
    std::atomic<bool> gone{false};
    // The thread now inside onPin for this stream; a default id means none.
    std::atomic<std::thread::id> caller{};
};

struct LocalMidiLink::State {
    explicit State(pnp::Manager& m) : manager(m) {}

    pnp::Manager& manager;
    uint64_t listener = 0;
    mutable std::mutex lock;
    std::map<uint64_t, std::shared_ptr<Stream>> streams;
    // Starts at 1, so the 0 that open() reports on failure is not a stream's id.
    uint64_t nextStream = 1;
    // The port serialises the opens, state changes and closes of a filter's pins.
    std::recursive_mutex filter;

    // The filters in port order; the caller releases each miniport.
    std::vector<Found> filters() const {
        std::vector<Found> found;
        // Present devices without the named subdevice take no number: of three devices where the
        // second lacks it, the first and third become ports 0 and 1.
        for (const pnp::DeviceNode& node : manager.nodes()) {
            if (!isPresent(node)) continue;
            if (PMINIPORT miniport = pc::subdeviceMiniport(node.functionDevice, kFilterName))
                found.push_back({node.instanceId, miniport});
        }
        return found;
    }

    // Returns a shared owner, so the stream outlives a close that erases the entry right after the
    // lookup.
    std::shared_ptr<Stream> find(uint64_t id) const {
        std::lock_guard guard(lock);
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Finding and erasing under one lock gives the entry to a single caller; a second close of the
    // same id gets null.
    std::shared_ptr<Stream> take(uint64_t id) {
        std::lock_guard guard(lock);
        auto it = streams.find(id);
        if (it == streams.end()) return nullptr;
        std::shared_ptr<Stream> stream = std::move(it->second);
        streams.erase(it);
        return stream;
    }

    // Safe to repeat: the exchange hands the pin to one caller, and later ones find null and
    // return. pinLock is released before the filter lock is taken, so waiting for another pin's
    // open does not block failPin.
    void closePin(Stream& stream) {
        pc::MidiPin* pin = nullptr;
        {
            std::lock_guard guard(stream.pinLock);
            pin = std::exchange(stream.pin, nullptr);
        }
        if (!pin) return;
        std::lock_guard held(filter);
        pin->close();
    }

    void failPin(Stream& stream, NTSTATUS status) {
        // Kept during fail() so that closePin cannot take the pin and close it under this call.
        std::lock_guard guard(stream.pinLock);
        if (stream.pin) stream.pin->fail(status);
    }

    void nodeLeft(const pnp::DeviceNode& node);

    // Runs `operation`(pin) inside one call on the stream; a departure during
    // it leaves the close to the call's end.
    template <typename Operation>
    NTSTATUS onPin(uint64_t id, Operation&& operation) {
        std::shared_ptr<Stream> stream = find(id);
        if (!stream) return STATUS_INVALID_HANDLE;
        std::lock_guard calls(stream->calls);
        stream->caller.store(std::this_thread::get_id());
        ++callDepth;
        // The answer when the pin is already closed or the device has gone before the operation
        // could start.
        NTSTATUS status = STATUS_DEVICE_REMOVED;
        if (stream->pin && !stream->gone.load()) status = operation(*stream->pin);
        --callDepth;
        stream->caller.store(std::thread::id());
        // Checked after the operation, still under the calls mutex, so no other operation can be
        // using the pin when it closes. The operation's own status is still returned.
        if (stream->gone.load()) closePin(*stream);
        return status;
    }
};

void LocalMidiLink::State::nodeLeft(const pnp::DeviceNode& node) {
    pnp::closeDepartedStreams(
        lock, streams, node.instanceId, callDepth > 0,
        [this](Stream& stream) { failPin(stream, STATUS_DEVICE_REMOVED); },
        [this](Stream& stream) { closePin(stream); });
}

LocalMidiLink::LocalMidiLink(pnp::Manager& manager) : state_(std::make_unique<State>(manager)) {
    State* state = state_.get();
    // Captures the State pointer and not the link; the State stays at one heap address until the
    // link is destroyed.
    state_->listener = manager.addNodeListener([state](const pnp::DeviceNode& node, bool arrived) {
        if (!arrived) state->nodeLeft(node);
    });
}

LocalMidiLink::~LocalMidiLink() {
    // The listener goes first, because it holds a raw State pointer that is freed once this
    // destructor ends.
    state_->manager.removeNodeListener(state_->listener);
    State* state = state_.get();
    pnp::closeAllStreams(
        state->lock, state->streams, [state](Stream& stream) { state->failPin(stream, STATUS_CANCELLED); },
        [state](Stream& stream) { state->closePin(stream); });
}

// Whole microseconds, rounded down: 1,234,567 ticks give 123,456.
uint64_t LocalMidiLink::nowUs() { return uint64_t(pc::MidiPin::now()) / kTicksPerUs; }

NTSTATUS LocalMidiLink::ports(std::vector<PortInfo>& out, uint64_t& now) {
    out.clear();
    try {
        uint32_t index = 0;
        for (const Found& found : state_->filters()) {
            PPCFILTER_DESCRIPTOR description = nullptr;
            PortInfo port;
            port.index = index++;
            port.name = "MIDI " + std::to_string(port.index + 1);
            ULONG pin = 0;
            // A filter whose description fails is still listed and keeps its index, so the
            // numbering matches the one open() uses.
            if (NT_SUCCESS(found.miniport->GetDescription(&description)) && description) {
                port.output = findPin(*description, Direction::Render, pin);
                port.input = findPin(*description, Direction::Capture, pin);
            }
            found.miniport->Release();
            out.push_back(std::move(port));
        }
        now = nowUs();
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        out.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS LocalMidiLink::open(uint32_t port, Direction direction, uint64_t& stream, uint32_t& maxSendBytes) {
    stream = 0;
    maxSendBytes = 0;
    if (direction != Direction::Render && direction != Direction::Capture) return STATUS_INVALID_PARAMETER;
    try {
        // Enumerated afresh, so the index refers to the devices present now; it may mean another
        // device if one came or left since ports() ran.
        std::vector<Found> filters = state_->filters();
        auto release = [&] {
            for (Found& f : filters) f.miniport->Release();
            filters.clear();
        };
        if (port >= filters.size()) {
            release();
            return STATUS_NO_SUCH_DEVICE;
        }
        auto entry = std::make_shared<Stream>();
        entry->instanceId = filters[port].instanceId;
        entry->direction = direction;
        PMINIPORT miniport = filters[port].miniport;
        // Takes a reference of its own before release() drops those held by the list.
        miniport->AddRef();
        release();
        uint64_t id = 0;
        {
            std::lock_guard guard(state_->lock);
            id = state_->nextStream++;
            state_->streams.emplace(id, entry);
        }
        // Listed before the pin opens: a departure from here on finds the
        // stream and waits for this call, so the stack stays while it opens.
        NTSTATUS status = STATUS_SUCCESS;
        {
            std::lock_guard calls(entry->calls);
            // Looked up again because the device may have left between the enumeration and the
            // listing of the stream.
            const std::optional<pnp::DeviceNode> node = state_->manager.nodeByInstanceId(entry->instanceId);
            if (!node || !isPresent(*node)) status = STATUS_NO_SUCH_DEVICE;
            pc::MidiPin* pin = nullptr;
            {
                std::lock_guard filter(state_->filter);
                PPCFILTER_DESCRIPTOR description = nullptr;
                ULONG pinId = 0;
                if (NT_SUCCESS(status)) status = miniport->GetDescription(&description);
                if (NT_SUCCESS(status) && (!description || !findPin(*description, direction, pinId)))
                    status = STATUS_NO_SUCH_DEVICE;
                if (NT_SUCCESS(status)) status = pc::MidiPin::open(*miniport, pinId, &pin);
                if (NT_SUCCESS(status)) {
                    status = pin->start();
                    // Closed directly: entry->pin is not set yet, so closePin would find nothing
                    // to close.
                    if (!NT_SUCCESS(status)) pin->close();
                }
            }
            if (NT_SUCCESS(status)) {
                // From here on failPin and closePin can see the pin.
                std::lock_guard guard(entry->pinLock);
                entry->pin = pin;
                maxSendBytes = direction == Direction::Render ? pin->eventBytes() : 0;
            }
            // The device may have gone while the pin was opening; the pin just stored is then
            // closed below, before any operation gets the calls mutex.
            if (NT_SUCCESS(status) && entry->gone.load()) status = STATUS_DEVICE_REMOVED;
            if (!NT_SUCCESS(status)) state_->closePin(*entry);
        }
        miniport->Release();
        if (!NT_SUCCESS(status)) {
            // The result is ignored, since a departure may have taken the entry already.
            state_->take(id);
            maxSendBytes = 0;
            return status;
        }
        stream = id;
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS LocalMidiLink::send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                             uint32_t timeoutMs) {
    accepted = 0;
    return state_->onPin(stream, [&](pc::MidiPin& pin) {
        ULONG taken = 0;
        // Limited before narrowing: 0x100000005 bytes would otherwise become 5 instead of
        // 0xFFFFFFFF.
        const ULONG count = ULONG(std::min<size_t>(bytes.size(), 0xFFFFFFFFu));
        const NTSTATUS status = pin.send(bytes.data(), count, REFERENCE_TIME(timeUs * kTicksPerUs), taken, timeoutMs);
        // Copied whatever the status, so a send that fails partway still reports what the pin
        // took.
        accepted = taken;
        return status;
    });
}

NTSTATUS LocalMidiLink::drain(uint64_t stream, uint32_t timeoutMs) {
    return state_->onPin(stream, [&](pc::MidiPin& pin) { return pin.drain(timeoutMs); });
}

NTSTATUS LocalMidiLink::receive(uint64_t stream, std::span<Received> out, uint32_t& got, uint32_t timeoutMs) {
    got = 0;
    return state_->onPin(stream, [&](pc::MidiPin& pin) {
        // Taken in small batches onto the stack: nothing is allocated per call.
        pc::MidiRecord records[64];
        // At most 64 records a call: with room for 200, the caller gets up to 64 and calls again
        // for the rest.
        const ULONG capacity = ULONG(std::min<size_t>(out.size(), std::size(records)));
        ULONG taken = 0;
        const NTSTATUS status = pin.receive(records, capacity, taken, timeoutMs);
        for (ULONG i = 0; i < taken; ++i) {
            Received& r = out[i];
            r.timeUs = uint64_t(records[i].time) / kTicksPerUs;
            // Cut to the size of the caller's buffer before the copy, so a longer record loses its
            // tail.
            r.length = uint8_t(std::min<ULONG>(records[i].length, kMaxReceivedBytes));
            std::copy_n(records[i].bytes, r.length, r.bytes);
        }
        got = taken;
        return status;
    });
}

NTSTATUS LocalMidiLink::counters(uint64_t stream, Counters& out) {
    out = {};
    return state_->onPin(stream, [&](pc::MidiPin& pin) {
        const pc::MidiPinCounters c = pin.counters();
        out.bytesSent = c.bytesSent;
        out.eventsSent = c.eventsSent;
        out.received = c.recordsReceived;
        out.lost = c.recordsLost;
        out.packetsDropped = c.packetsDropped;
        out.eventsInDriver = c.eventsInDriver;
        return STATUS_SUCCESS;
    });
}

NTSTATUS LocalMidiLink::close(uint64_t stream) {
    // Erased first, so new operations fail their lookup while the one in progress is being ended.
    std::shared_ptr<Stream> entry = state_->take(stream);
    if (!entry) return STATUS_INVALID_HANDLE;
    // A call waiting on the stream ends now rather than at its timeout.
    state_->failPin(*entry, STATUS_CANCELLED);
    // Waits for the interrupted operation to leave the pin before it is closed.
    std::lock_guard calls(entry->calls);
    state_->closePin(*entry);
    return STATUS_SUCCESS;
}

// Includes streams whose pin is still opening, as they are listed beforehand.
size_t LocalMidiLink::openStreams() const {
    std::lock_guard guard(state_->lock);
    return state_->streams.size();
}

}  // namespace midi
