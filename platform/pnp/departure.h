// What a device that leaves does to the streams programs hold open on it,
// and what the owner's end does to all of them,
// shared by the audio engine and the local MIDI link (a node listener of the
// manager calls it): the streams are marked gone, their pins failed, which
// ends their waits, and closed now, while the device's stack is still there.
//
// A call in progress on another thread ends first (its waits were just
// woken). On a thread that is inside a call itself nothing is waited for,
// lest two calls wait on each other: a stream busy elsewhere, or the one
// this thread is in, is closed at its call's end instead.
//
// Passive level. `tableLock` guards `streams` only and is held just to pick
// the leaving ones; no pin is called under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pnp {

// `Stream` has instanceId (its device node), atomics gone and caller (the
// thread inside a call on it, if any) and the mutex calls, held for a whole
// call. fail(stream) wakes its pin's waits; close(stream) closes its pin.
template <typename Stream, typename Fail, typename Close>
void closeDepartedStreams(std::mutex& tableLock, const std::map<uint64_t, std::shared_ptr<Stream>>& streams,
                          const std::string& instanceId, bool insideCall, Fail fail, Close close) {
    std::vector<std::shared_ptr<Stream>> leaving;
    {
        std::lock_guard guard(tableLock);
        for (const auto& [id, stream] : streams)
            if (stream->instanceId == instanceId) leaving.push_back(stream);
    }
    for (const auto& stream : leaving) {
        stream->gone.store(true);
        fail(*stream);
    }
    for (const auto& stream : leaving) {
        if (stream->caller.load() == std::this_thread::get_id()) continue;
        std::unique_lock calls(stream->calls, std::defer_lock);
        if (insideCall) {
            if (!calls.try_lock()) continue;
        } else {
            calls.lock();
        }
        close(*stream);
    }
}

// The owner's end: every stream leaves the table, its waits are woken, and it
// is closed once a call in progress on it has ended. Passive level, on a
// thread inside no call of the owner's.
template <typename Stream, typename Fail, typename Close>
void closeAllStreams(std::mutex& tableLock, std::map<uint64_t, std::shared_ptr<Stream>>& streams, Fail fail,
                     Close close) {
    std::map<uint64_t, std::shared_ptr<Stream>> all;
    {
        std::lock_guard guard(tableLock);
        all.swap(streams);
    }
    for (auto& [id, stream] : all) {
        fail(*stream);
        std::lock_guard calls(stream->calls);
        close(*stream);
    }
}

}  // namespace pnp
