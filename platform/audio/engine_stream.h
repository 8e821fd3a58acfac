// One stream of the engine and the locks around it. Internal to the engine.
//
// `calls` is held for the whole of a call on the stream, waits included, so
// a client's calls run one at a time. `pinLock` is held only to read or
// clear the pin pointer, so a departure or a close can wake a waiting call
// (WavePin::fail) without waiting for it. `filter` is shared by the streams
// of one filter and held around every call into its miniport or streams
// (open, start, close): the port serialises those per filter, as miniports
// rely on. Order: calls, then filter; pinLock is innermost and never held
// across a call out. `filter` is recursive because a departure may be handled
// on a thread that already holds it (the bus handles news at the end of the
// bus work a thread was doing, which may be inside a stream's state change).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/audio_link.h"
#include "platform/portcls/wave_pin.h"

namespace audio::detail {

using FilterLock = std::recursive_mutex;

struct Stream {
    Direction direction = Direction::Render;
    std::string instanceId;  // the device node it streams on
    std::shared_ptr<FilterLock> filter;
    std::mutex calls;
    std::mutex pinLock;
    pc::WavePin* pin = nullptr;             // null until opened and once closed
    std::atomic<bool> gone{false};          // its device left
    std::atomic<bool> closed{false};        // its client closed it
    std::atomic<std::thread::id> caller{};  // the thread inside a call, if any
};

// Takes the pin out under its lock and closes it under the filter's.
void closePin(Stream& stream);
// Makes the pin's waits and calls fail with `status`, if it is open.
void failPin(Stream& stream, NTSTATUS status);

// Whether this thread is inside a call on any stream.
bool insideCall();

// One call on a stream: holds it, says which thread is inside, and on the way
// out closes the pin if the device left meanwhile (a departure handled on
// this very thread leaves the close to here).
class Call {
public:
    explicit Call(Stream& stream);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    Stream& stream_;
    std::lock_guard<std::mutex> lock_;
};

// The lock of each filter, by device node and filter name; shared by its
// streams, dropped with the last of them.
class FilterLocks {
public:
    std::shared_ptr<FilterLock> of(const std::string& instanceId, const std::string& filterName);

private:
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<FilterLock>> locks_;
};

}  // namespace audio::detail
