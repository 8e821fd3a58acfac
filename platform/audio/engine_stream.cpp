// The engine's per-stream locking; see engine_stream.h.
#include "platform/audio/engine_stream.h"

#include <iterator>

namespace audio::detail {

namespace {
// A count rather than a flag, so that a call nested in another on the same thread does not clear
// it too early.
thread_local int callDepth = 0;
}

void closePin(Stream& stream) {
    pc::WavePin* pin = nullptr;
    {
        std::lock_guard guard(stream.pinLock);
        pin = stream.pin;
        // Clearing the pointer in the same hold as reading it means a second closer finds null, so
        // the pin is closed once.
        stream.pin = nullptr;
    }
    if (!pin) return;
    std::lock_guard filter(*stream.filter);
    pin->close();
}

void failPin(Stream& stream, NTSTATUS status) {
    std::lock_guard guard(stream.pinLock);
    if (stream.pin) stream.pin->fail(status);
}

bool insideCall() { return callDepth > 0; }

Call::Call(Stream& stream) : stream_(stream), lock_(stream.calls) {
    stream_.caller.store(std::this_thread::get_id());
    ++callDepth;
}

Call::~Call() {
    // Runs while lock_ is still held, since members are destroyed after this body; the next call
    // therefore sees the null pin.
    if (stream_.gone.load()) closePin(stream_);
    --callDepth;
    stream_.caller.store(std::thread::id());
}

std::shared_ptr<FilterLock> FilterLocks::of(const std::string& instanceId, const std::string& filterName) {
    std::lock_guard guard(lock_);
    // Drops the entries whose streams are all gone, so the map does not grow with filters no
    // longer used.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    std::weak_ptr<FilterLock>& slot = locks_[instanceId + "\\" + filterName];
    std::shared_ptr<FilterLock> filter = slot.lock();
    if (!filter) {
        filter = std::make_shared<FilterLock>();
        slot = filter;
    }
    return filter;
}

}  // namespace audio::detail
