// A user-mode program's ear on the velmowdm host's devices: one connection
// that, once it watches, hears of every published interface that arrives or
// goes, in the order the host saw them. What is present already is for the
// watcher to list (after start(), so that nothing falls between).
//
// One thread uses a watch at a time; every wait is bounded by what it is
// given. descriptor() may go into the caller's own poll.
#pragma once

#include <string>

#include "platform/ipc/protocol.h"
#include "platform/ipc/transport.h"

namespace ipc {

class DeviceWatch {
public:
    // Connects to the host and asks to watch: its status (as connectToHost's,
    // or the host's answer).
    NTSTATUS start(const std::string& socketPath, int timeoutMs);
    bool watching() const { return socket_ && !ended_; }
    // Readable when a change, or the host's end, is waiting. It stays open
    // (and this number its own) until stop() or the watch's end, also after
    // next() has found the host gone, so another thread may shut it down to
    // wake a next() in progress.
    int descriptor() const { return socket_.get(); }

    // The next change: STATUS_SUCCESS, STATUS_TIMEOUT when none came within
    // waitMs (-1 waits for ever), STATUS_DEVICE_NOT_CONNECTED once the host
    // has gone or sent what a host does not (the watch then ends).
    NTSTATUS next(DeviceChange& change, int waitMs);

    void stop() {
        socket_.reset();
        ended_ = false;
    }

private:
    Fd socket_;
    bool ended_ = false;  // the host went, or broke the watch
};

}  // namespace ipc
