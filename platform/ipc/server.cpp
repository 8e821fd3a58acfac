// The host's acceptor and connection threads. Each connection moves through
// Fresh -> File or Stream -> Ended in one place (handle); anything a state
// does not allow ends the connection.
#include "platform/ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ipc/audio_session.h"

namespace ipc {

namespace {

// The requesting process as the kernel sees it: the owner of its file
// objects. Shared by all connections of one client process.
struct ClientProcess {
    pid_t pid = 0;
};

enum class ConnectionState { Fresh, File, Stream, Ended };

// Which requests each state takes; the rest are out of order. An audio
// stream's connection carries nothing but its stream.
bool allowed(ConnectionState state, MessageType type) {
    switch (type) {
        case MessageType::ListInterfaces:
            return state == ConnectionState::Fresh || state == ConnectionState::File;
        case MessageType::Create:
        case MessageType::AudioOpen:
            return state == ConnectionState::Fresh;
        case MessageType::DeviceControl:
        case MessageType::Close:
            return state == ConnectionState::File;
        default:
            // The stream's own requests; replies are the host's to send.
            return isAudioRequest(type) && state == ConnectionState::Stream;
    }
}

// What one connection has become: a file, a stream, or nothing yet.
struct Session {
    Session(audio::AudioLink* link, uint32_t longestWaitMs) : audio(link, longestWaitMs) {}

    ConnectionState state = ConnectionState::Fresh;
    uint64_t file = 0;
    AudioSession audio;
};

// Half the message timeout at most, leaving the other half for the reply itself.
uint32_t longestAudioWait(const ServerOptions& options) {
    return std::min<uint32_t>(kMaxAudioWaitMs, uint32_t(std::max(options.messageTimeoutMs, 0)) / 2);
}

struct Connection {
    Fd socket;
    std::shared_ptr<ClientProcess> process;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

struct Server::State {
    State(win::KernelLink& link, audio::AudioLink* audioLink) : kernel(link), audio(audioLink) {}

    win::KernelLink& kernel;
    audio::AudioLink* audio;
    ServerOptions options;
    std::string socketPath;
    InstanceLock instanceLock;
    Fd listener;
    Fd stopEvent;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

    mutable std::mutex lock;  // connections, processes
    std::list<std::unique_ptr<Connection>> connections;
    std::map<pid_t, std::weak_ptr<ClientProcess>> processes;

    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> dropped{0};

    void acceptLoop();
    bool admit(Fd socket);
    void reapFinished();
    void serve(Connection& connection);
    // The requests of one connection, in order, until it ends.
    void carry(Connection& connection, Session& session);
    // Carries one request; false ends the connection.
    bool handle(Connection& connection, const Message& request, Session& session);
    bool handleAudio(Connection& connection, const Message& request, Session& session);
    bool reply(Connection& connection, const Message& request, std::span<const uint8_t> payload) {
        return sendMessage(connection.socket.get(), replyTo(request.header.type), request.header.requestId, payload,
                           options.messageTimeoutMs);
    }
    std::shared_ptr<ClientProcess> processFor(pid_t pid);
};

void Server::State::acceptLoop() {
    while (!stopping.load()) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        Fd socket(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            // Out of descriptors: the pending connection stays queued; wait a
            // little rather than spin on it.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd stop{stopEvent.get(), POLLIN, 0};
                poll(&stop, 1, 50);
            }
            continue;
        }
        try {
            admit(std::move(socket));
        } catch (const std::exception&) {
            // Out of memory for its books: this one connection is not served.
            refused.fetch_add(1);
        }
    }
}

bool Server::State::admit(Fd socket) {
    PeerCredentials peer;
    if (!peerCredentials(socket.get(), peer) || !peerAllowed(peer.uid, geteuid())) {
        refused.fetch_add(1);
        return false;
    }
    reapFinished();
    std::lock_guard guard(lock);
    if (stopping.load() || connections.size() >= options.maxConnections) {
        refused.fetch_add(1);
        return false;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->process = processFor(peer.pid);
    Connection* raw = connection.get();
    try {
        raw->thread = std::thread([this, raw] { serve(*raw); });
    } catch (const std::system_error&) {
        refused.fetch_add(1);
        return false;
    }
    connections.push_back(std::move(connection));
    accepted.fetch_add(1);
    return true;
}

// Joins the threads of connections that have ended.
void Server::State::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard guard(lock);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->done.load()) finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    for (auto& connection : finished) connection->thread.join();
}

std::shared_ptr<ClientProcess> Server::State::processFor(pid_t pid) {
    // lock held
    std::erase_if(processes, [](const auto& entry) { return entry.second.expired(); });
    if (std::shared_ptr<ClientProcess> existing = processes[pid].lock()) return existing;
    auto process = std::make_shared<ClientProcess>();
    process->pid = pid;
    processes[pid] = process;
    return process;
}

void Server::State::serve(Connection& connection) {
    Session session(audio, longestAudioWait(options));
    try {
        carry(connection, session);
    } catch (const std::exception&) {
        // Out of memory for a message: the connection ends like a broken one.
        dropped.fetch_add(1);
    }
    // However the connection ended, its file or its stream goes as a last handle would.
    if (session.file) kernel.close(session.file);
    session.audio.close();
    connection.socket.reset();
    connection.done.store(true);
}

void Server::State::carry(Connection& connection, Session& session) {
    while (session.state != ConnectionState::Ended) {
        Message request;
        const Receive received =
            receiveMessage(connection.socket.get(), request, {-1, options.messageTimeoutMs, stopEvent.get()});
        if (received != Receive::Ok) {
            if (received == Receive::Malformed || received == Receive::Truncated || received == Receive::TimedOut)
                dropped.fetch_add(1);
            break;
        }
        if (!allowed(session.state, request.header.type)) {
            dropped.fetch_add(1);
            break;
        }
        if (!handle(connection, request, session)) break;
    }
}

bool Server::State::handle(Connection& connection, const Message& request, Session& session) {
    if (isAudioRequest(request.header.type)) return handleAudio(connection, request, session);
    uint64_t& file = session.file;
    // A stopping host answers what it still reads with "gone" and hangs up.
    const bool gone = stopping.load();
    switch (request.header.type) {
        case MessageType::ListInterfaces: {
            std::optional<GUID> category;
            if (!decodeList(request.payload, category)) break;
            std::vector<win::PublishedInterface> interfaces;
            const NTSTATUS status =
                gone ? STATUS_DEVICE_NOT_CONNECTED : kernel.listInterfaces(category ? &*category : nullptr, interfaces);
            if (!NT_SUCCESS(status)) interfaces.clear();
            return reply(connection, request, encodeListReply(status, interfaces)) && !gone;
        }
        case MessageType::Create: {
            std::string symbolicLink;
            if (!decodeCreate(request.payload, symbolicLink)) break;
            NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
            if (!gone) status = kernel.createFor(symbolicLink, connection.process.get(), file);
            if (NT_SUCCESS(status))
                session.state = ConnectionState::File;
            else
                file = 0;
            return reply(connection, request, encodeStatus(status)) && !gone;
        }
        case MessageType::DeviceControl: {
            uint32_t code = 0;
            std::span<const uint8_t> input, given;
            if (!decodeDeviceControl(request.payload, code, input, given)) break;
            // The driver works on the client's buffer as the client sent it; all of it goes back.
            std::vector<uint8_t> output(given.begin(), given.end());
            uint32_t bytes = 0;
            NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
            if (!gone) status = kernel.deviceControl(file, code, input, output, bytes);
            return reply(connection, request, encodeDeviceControlReply(status, bytes, output)) && !gone;
        }
        case MessageType::Close: {
            const NTSTATUS status = kernel.close(file);
            file = 0;
            session.state = ConnectionState::Ended;
            reply(connection, request, encodeStatus(status));
            return false;
        }
        default:
            break;
    }
    // A payload its type does not allow.
    dropped.fetch_add(1);
    return false;
}

bool Server::State::handleAudio(Connection& connection, const Message& request, Session& session) {
    std::vector<uint8_t> payload;
    const AudioSession::Outcome outcome = session.audio.carry(request, stopping.load(), payload);
    if (outcome == AudioSession::Outcome::Refuse) {
        dropped.fetch_add(1);
        return false;
    }
    if (outcome == AudioSession::Outcome::ReplyAndHangUp)
        session.state = ConnectionState::Ended;
    else if (session.audio.streaming())
        session.state = ConnectionState::Stream;
    return reply(connection, request, payload) && outcome == AudioSession::Outcome::Reply;
}

Server::Server(win::KernelLink& kernel, audio::AudioLink* audio) : state_(std::make_unique<State>(kernel, audio)) {}

Server::~Server() { stop(); }

StartResult Server::start(const ServerOptions& options, std::string& error) {
    if (state_->running.load()) {
        error = "already started";
        return StartResult::SocketFailed;
    }
    State& s = *state_;
    s.options = options;
    s.socketPath = socketPathIn(options.runtimeDir);
    if (!prepareRuntimeDir(options.runtimeDir, error)) return StartResult::RuntimeDirUnusable;
    switch (s.instanceLock.acquire(lockPathIn(options.runtimeDir), error)) {
        case InstanceLock::Result::Acquired:
            break;
        case InstanceLock::Result::HeldElsewhere:
            error = "another velmowdm is already serving " + s.socketPath;
            return StartResult::AlreadyServing;
        case InstanceLock::Result::Failed:
            return StartResult::RuntimeDirUnusable;
    }
    auto fail = [&](const char* what) {
        error = s.socketPath + ": " + what + " (" + std::strerror(errno) + ")";
        s.listener.reset();
        s.stopEvent.reset();
        s.instanceLock.release();
        return StartResult::SocketFailed;
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (s.socketPath.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return fail("the socket path is too long");
    }
    std::memcpy(address.sun_path, s.socketPath.c_str(), s.socketPath.size() + 1);
    // Whatever is there was left by a host that no longer holds the lock.
    if (unlink(s.socketPath.c_str()) != 0 && errno != ENOENT) return fail("cannot remove the stale socket");

    s.listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.listener) return fail("cannot create the socket");
    // Created private, not just made private after: no moment where others could connect.
    const mode_t previous = umask(0177);
    const int bound = bind(s.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) return fail("cannot bind the socket");
    if (chmod(s.socketPath.c_str(), 0600) != 0 || listen(s.listener.get(), 64) != 0) {
        unlink(s.socketPath.c_str());
        return fail("cannot listen on the socket");
    }
    s.stopEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stopEvent) {
        unlink(s.socketPath.c_str());
        return fail("cannot create the stop event");
    }
    s.stopping.store(false);
    try {
        s.acceptor = std::thread([&s] { s.acceptLoop(); });
    } catch (const std::system_error&) {
        unlink(s.socketPath.c_str());
        return fail("cannot start the acceptor thread");
    }
    s.running.store(true);
    return StartResult::Started;
}

void Server::stop() {
    State& s = *state_;
    if (!s.running.exchange(false)) return;
    s.stopping.store(true);
    const uint64_t one = 1;
    if (write(s.stopEvent.get(), &one, sizeof one) < 0) {
        // The event is a counter that cannot overflow from one write; nothing to do.
    }
    s.acceptor.join();
    s.listener.reset();
    unlink(s.socketPath.c_str());
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard guard(s.lock);
        all.swap(s.connections);
    }
    for (auto& connection : all) connection->thread.join();
    {
        std::lock_guard guard(s.lock);
        s.processes.clear();
    }
    s.stopEvent.reset();
    // Released last: a new host may take over only once our socket is gone.
    s.instanceLock.release();
}

bool Server::running() const { return state_->running.load(); }

std::string Server::socketPath() const { return state_->socketPath; }

bool Server::adopt(Fd socket) {
    if (!state_->running.load()) return false;
    return state_->admit(std::move(socket));
}

Server::Counters Server::counters() const {
    return {state_->accepted.load(), state_->refused.load(), state_->dropped.load()};
}

size_t Server::connections() const {
    std::lock_guard guard(state_->lock);
    size_t live = 0;
    for (const auto& connection : state_->connections)
        if (!connection->done.load()) ++live;
    return live;
}

}  // namespace ipc
