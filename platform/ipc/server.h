// The velmowdm host's side of the socket: accepts the user-mode programs'
// connections and carries their requests to the kernel through a KernelLink
// (the host's in-process one), and their audio to the system audio engine
// through an AudioLink. One connection is one file object or one audio
// stream: a create or an audio open makes it one, its close or the
// connection's end (client exit, crash) closes the file in the driver, or
// the stream in the engine, as closing the last handle would. Short
// connections list the published interfaces, as they are at that moment.
//
// Threads: start() and stop() from the host's main thread; one event-loop
// thread that accepts and reads every connection, and a small pool of
// workers that carry complete requests to the driver or the engine, all at
// passive level; no thread per connection. A peer that is neither the host's
// user nor root is refused at accept, and told so. A malformed, truncated or
// oversized message, or a request out of order, ends that one connection and
// reaches nothing in the driver beyond the close of its file (or in the
// engine beyond the close of its stream). A connection that has not sent a
// whole first message within firstMessageTimeoutMs is closed; at the
// connection limit the oldest such connection makes room for a new one, and
// when there is none the newcomer is told the host is busy. Requests to plug
// or unplug the simulated device go to a DeviceSimulator, and only from a
// peer of the host's own user. A connection may instead watch devices: from
// then on it hears of every published interface that arrives or goes, as
// the host reports them (deviceInterfaceChanged). A file's device control
// runs attached to its client's process (client_process.h): what the driver
// maps into that process, or looks up among its handles, travels over the
// file's connection while the control is carried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_link.h"
#include "platform/ipc/device_simulator.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/win/kernel_link.h"

namespace ipc {

struct ServerOptions {
    std::string runtimeDir;
    // The rest of a message once it has begun, and the sending of each reply.
    // The waits audio clients ask for are cut to half of it (and to
    // kMaxAudioWaitMs), so their replies leave in time.
    int messageTimeoutMs = 5000;
    // From the connection to the end of its first whole message: a client
    // that connects and says nothing costs the host a slot this long at most.
    int firstMessageTimeoutMs = 2000;
    // Connections beyond this are refused, so a runaway client cannot use up the host.
    size_t maxConnections = 128;
    // Threads that carry requests; the waits audio clients ask for hold one
    // each, so a few streams and the control requests beside them fit.
    size_t workers = 4;
};

enum class StartResult { Started, RuntimeDirUnusable, AlreadyServing, SocketFailed };

class Server {
public:
    // Without an audio link, audio opens fail with STATUS_NOT_SUPPORTED;
    // without a simulator, so do requests to plug or unplug a device. Each
    // must outlive the server's serving (until stop()).
    explicit Server(win::KernelLink& kernel, audio::AudioLink* audio = nullptr, DeviceSimulator* simulator = nullptr);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Prepares the runtime directory, takes the instance lock, replaces a
    // stale socket file and listens. On failure `error` holds one line.
    StartResult start(const ServerOptions& options, std::string& error);
    // Stops accepting and removes the socket; requests that arrive from now
    // on fail; every connection ends (closing its file or its stream) before
    // this returns.
    void stop();
    bool running() const;

    // Tells every watching connection that an interface arrived or went. Any
    // thread; never waits on a client: one that does not keep up is dropped.
    void deviceInterfaceChanged(const GUID& category, const std::string& symbolicLink, bool arrived);

    std::string socketPath() const;

    // Serves a socket connected by other means (inherited, handed over),
    // with the same credential check as an accepted one; false if refused.
    bool adopt(Fd socket);

    struct Counters {
        uint64_t accepted = 0;
        uint64_t refused = 0;  // peer credentials, or too many connections
        uint64_t dropped = 0;  // ended for a broken message or request order
        uint64_t evicted = 0;  // closed before a whole first message: too slow, or room for another
    };
    Counters counters() const;
    size_t connections() const;  // being served now

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ipc
