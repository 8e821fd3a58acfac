// The host's event loop and its small pool of workers. One loop thread
// accepts, checks peers, reads every connection's messages without blocking
// (a message's buffer grows with the bytes that came, not with the length it
// declares), keeps each connection's deadlines and closes what breaks a rule.
// A complete request goes to a worker, which carries it to the driver or the
// engine, sends the reply and hands the connection back; while a worker has
// it, the loop does not read it, so each connection's requests are carried
// one at a time, in order. Each connection moves through Fresh -> File or
// Stream -> Ended in one place (handle); anything a state does not allow
// ends the connection.
//
// Locks: `lock` guards the set of connections, the work queue and the
// hand-back list. A connection's reading state belongs to the loop while it
// is not busy, its session to the worker that holds it while it is; the
// busy flag changes hands under the lock. Nothing is carried to the driver
// or the engine with the lock held.
#include "platform/ipc/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ipc/audio_session.h"
#include "platform/ipc/client_process.h"
#include "platform/ipc/midi_session.h"

namespace ipc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The requesting process as the kernel sees it: the owner of its file
// objects, and the process its device controls run attached to. Shared by
// all connections of one client process.
struct ClientProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    std::shared_ptr<RemoteProcess> kernelSide;
};

enum class ConnectionState { Fresh, File, Stream, MidiStream, Watching, Ended };

// Which requests each state takes; the rest are out of order. An audio
// stream's connection carries nothing but its stream.
bool allowed(ConnectionState state, MessageType type) {
    switch (type) {
        case MessageType::ListInterfaces: return state == ConnectionState::Fresh || state == ConnectionState::File;
        case MessageType::Create:
        case MessageType::AudioOpen:
        case MessageType::SimulatedDevice:
        case MessageType::WatchDevices:
        case MessageType::MidiPorts:
        case MessageType::MidiOpen: return state == ConnectionState::Fresh;
        case MessageType::DeviceControl:
        case MessageType::Close: return state == ConnectionState::File;
        default:
            // The stream's own requests; replies are the host's to send.
            if (isMidiStreamRequest(type)) return state == ConnectionState::MidiStream;
            return isAudioRequest(type) && state == ConnectionState::Stream;
    }
}

// What one connection has become: a file, a stream, or nothing yet.
struct Session {
    Session(audio::AudioLink* link, midi::MidiLink* midiLink, uint32_t longestWaitMs)
        : audio(link, longestWaitMs), midi(midiLink, longestWaitMs) {}

    ConnectionState state = ConnectionState::Fresh;
    uint64_t file = 0;
    AudioSession audio;
    MidiSession midi;
};

// Half the message timeout at most, leaving the other half for the reply itself.
uint32_t longestAudioWait(const ServerOptions& options) {
    return std::min<uint32_t>(kMaxAudioWaitMs, uint32_t(std::max(options.messageTimeoutMs, 0)) / 2);
}

// A payload's buffer grows with the bytes queued on the socket, by at most
// this much per read, so a length that is declared but never sent costs
// nothing.
constexpr size_t kPayloadStep = 64 * 1024;

// Connections accepted in one round of the loop.
constexpr int kAcceptBurst = 16;
// A connection this old without a whole first message counts as idle.
constexpr std::chrono::milliseconds kIdleGrace{250};

// How one message is read off a connection, across as many reads as it takes.
struct Reader {
    uint8_t header[kHeaderSize] = {};
    size_t headerGot = 0;
    size_t payloadGot = 0;
    bool headerDone = false;
    std::optional<SteadyClock::time_point> begun;  // the first byte of the message came
    Message message;

    void reset() {
        headerGot = 0;
        payloadGot = 0;
        headerDone = false;
        begun.reset();
        message = Message{};
    }
};

struct Connection {
    Connection(audio::AudioLink* link, midi::MidiLink* midiLink, uint32_t longestWaitMs)
        : session(link, midiLink, longestWaitMs) {}

    Fd socket;
    std::shared_ptr<ClientProcess> process;
    SteadyClock::time_point accepted;
    bool served = false;  // a whole first message came (under the server's lock)
    bool busy = false;    // a worker has it (under the server's lock)
    // Hears of device changes, sent by whoever reports them (under the server's lock).
    bool watching = false;
    // To be ended by the loop: broken, closed, evicted, or done (set by its
    // worker); read from any thread.
    std::atomic<bool> ended{false};
    Reader reader;
    Session session;
};

enum class ReadResult { Waiting, Complete, Closed, Broken };

}  // namespace

struct Server::State {
    State(win::KernelLink& link, audio::AudioLink* audioLink, DeviceSimulator* deviceSimulator,
          midi::MidiLink* midiLink)
        : kernel(link), audio(audioLink), simulator(deviceSimulator), midi(midiLink) {}

    win::KernelLink& kernel;
    audio::AudioLink* audio;
    DeviceSimulator* simulator;
    midi::MidiLink* midi;
    ServerOptions options;
    std::string socketPath;
    InstanceLock instanceLock;
    Fd listener;
    Fd stopEvent;  // readable once stop() begins
    Fd wakeEvent;  // a worker handed a connection back, or one was adopted
    std::thread loop;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

    mutable std::mutex lock;  // connections, processes, work, handedBack, adopted, quitting
    std::condition_variable workReady;
    std::condition_variable handedBackReady;
    std::list<std::unique_ptr<Connection>> connections;
    std::map<pid_t, std::weak_ptr<ClientProcess>> processes;
    std::deque<Connection*> work;
    std::vector<Connection*> handedBack;
    std::vector<std::unique_ptr<Connection>> adopted;
    size_t finishing = 0;   // taken out of the list, their files and streams still closing
    bool quitting = false;  // workers leave once the work queue is empty

    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> evicted{0};

    void run();
    // Takes a few pending connections; true when the system is out of
    // descriptors (the rest stay queued).
    bool acceptPending();
    // Peer and limit checks; the connection to serve, or null (refused, and told why).
    std::unique_ptr<Connection> admit(Fd socket);
    // At the limit: the oldest connection still waiting for its first message
    // makes room (the loop ends it on its next round). Lock held; false when
    // there is none.
    bool evictOldestIdle();
    size_t heldConnections() const;  // lock held
    ReadResult readSome(Connection& connection);
    std::optional<SteadyClock::time_point> deadlineOf(const Connection& connection) const;
    void end(std::unique_ptr<Connection> connection);
    void drainAndEndAll();
    void work_loop();
    // Carries one request; false ends the connection.
    bool handle(Connection& connection, const Message& request);
    bool handleAudio(Connection& connection, const Message& request);
    bool handleMidi(Connection& connection, const Message& request);
    void tellWatchers(const DeviceChange& change);
    NTSTATUS simulate(const Connection& connection, SimulatedDeviceAction action, const std::string& variant, bool gone,
                      std::string& line);
    bool reply(Connection& connection, const Message& request, std::span<const uint8_t> payload) {
        return sendMessage(connection.socket.get(), replyTo(request.header.type), request.header.requestId, payload,
                           options.messageTimeoutMs);
    }
    std::shared_ptr<ClientProcess> processFor(const PeerCredentials& peer);
};

namespace {

// Tells a peer why it is not served; the socket is fresh, so the few bytes
// fit at once, and a peer that does not read them loses nothing of ours.
void tellRefused(int socket, RefusalReason reason) {
    sendMessage(socket, MessageType::Refused, 0, encodeRefused(reason), 0);
}

}  // namespace

std::unique_ptr<Connection> Server::State::admit(Fd socket) {
    PeerCredentials peer;
    if (!peerCredentials(socket.get(), peer)) {
        refused.fetch_add(1);
        return nullptr;
    }
    if (!peerAllowed(peer.uid, geteuid())) {
        tellRefused(socket.get(), RefusalReason::OtherUser);
        refused.fetch_add(1);
        return nullptr;
    }
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard guard(lock);
        if (stopping.load() || (heldConnections() >= options.maxConnections && !evictOldestIdle())) {
            tellRefused(socket.get(), RefusalReason::Busy);
            refused.fetch_add(1);
        } else {
            connection = std::make_unique<Connection>(audio, midi, longestAudioWait(options));
            connection->socket = std::move(socket);
            connection->process = processFor(peer);
            connection->accepted = SteadyClock::now();
        }
    }
    if (connection) accepted.fetch_add(1);
    return connection;
}

size_t Server::State::heldConnections() const {
    size_t held = adopted.size();
    for (const auto& connection : connections)
        if (!connection->ended.load()) ++held;
    return held;
}

bool Server::State::evictOldestIdle() {
    // The list is in order of admission. One just accepted may have its
    // first message on the way: rather than push it out, the newcomer hears
    // that the host is busy (and may try again).
    const auto idleSince = SteadyClock::now() - kIdleGrace;
    for (auto& connection : connections) {
        if (connection->served || connection->busy || connection->ended.load()) continue;
        if (connection->accepted > idleSince) continue;
        connection->ended.store(true);
        evicted.fetch_add(1);
        return true;
    }
    return false;
}

std::shared_ptr<ClientProcess> Server::State::processFor(const PeerCredentials& peer) {
    // lock held
    std::erase_if(processes, [](const auto& entry) { return entry.second.expired(); });
    if (std::shared_ptr<ClientProcess> existing = processes[peer.pid].lock()) return existing;
    auto process = std::make_shared<ClientProcess>();
    process->pid = peer.pid;
    process->uid = peer.uid;
    process->kernelSide = std::make_shared<RemoteProcess>(peer.pid);
    processes[peer.pid] = process;
    return process;
}

bool Server::State::acceptPending() {
    // A few at a time, with a round of reading in between: a burst of
    // newcomers can then not push out one whose first message has come.
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
        Fd socket(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket) {
            // Out of descriptors: the pending connection stays queued, and the
            // loop comes back to it once its next wait (a little while) is over.
            if (errno == EINTR) continue;
            return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        }
        try {
            std::unique_ptr<Connection> connection = admit(std::move(socket));
            if (!connection) continue;
            std::lock_guard guard(lock);
            connections.push_back(std::move(connection));
        } catch (const std::exception&) {
            // Out of memory for its books: this one connection is not served.
            refused.fetch_add(1);
        }
    }
    return false;
}

ReadResult Server::State::readSome(Connection& connection) {
    Reader& r = connection.reader;
    for (;;) {
        std::span<uint8_t> into;
        if (!r.headerDone) {
            into = std::span<uint8_t>(r.header + r.headerGot, kHeaderSize - r.headerGot);
        } else {
            const size_t length = r.message.header.payloadLength;
            if (r.payloadGot == length) break;
            if (r.message.payload.size() == r.payloadGot) {
                // Room for what has come, not for what was announced.
                int queued = 0;
                if (ioctl(connection.socket.get(), FIONREAD, &queued) != 0 || queued <= 0) {
                    uint8_t peek = 0;
                    const ssize_t n = recv(connection.socket.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n == 0) return ReadResult::Broken;  // hung up inside the message
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0)
                        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Waiting : ReadResult::Broken;
                    queued = 1;
                }
                const size_t step = std::min(kPayloadStep, size_t(queued));
                r.message.payload.resize(std::min(length, r.payloadGot + step));
            }
            into = std::span<uint8_t>(r.message.payload.data() + r.payloadGot, r.message.payload.size() - r.payloadGot);
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        iovec io{into.data(), into.size()};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(connection.socket.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Waiting;
            return r.begun ? ReadResult::Broken : ReadResult::Closed;
        }
        collectDescriptors(header, r.message.descriptors);
        if (header.msg_flags & MSG_CTRUNC) return ReadResult::Broken;
        if (n == 0) return r.begun ? ReadResult::Broken : ReadResult::Closed;
        if (!r.begun) r.begun = SteadyClock::now();
        if (!r.headerDone) {
            r.headerGot += size_t(n);
            if (r.headerGot < kHeaderSize) continue;
            if (decodeHeader(std::span<const uint8_t, kHeaderSize>(r.header), r.message.header) != HeaderCheck::Ok)
                return ReadResult::Broken;
            r.headerDone = true;
        } else {
            r.payloadGot += size_t(n);
        }
    }
    if (r.message.descriptors.size() != r.message.header.descriptorCount) return ReadResult::Broken;
    return ReadResult::Complete;
}

std::optional<SteadyClock::time_point> Server::State::deadlineOf(const Connection& connection) const {
    std::optional<SteadyClock::time_point> deadline;
    if (!connection.served)
        deadline = connection.accepted + std::chrono::milliseconds(std::max(options.firstMessageTimeoutMs, 0));
    if (connection.reader.begun) {
        const auto rest = *connection.reader.begun + std::chrono::milliseconds(std::max(options.messageTimeoutMs, 0));
        deadline = deadline ? std::min(*deadline, rest) : rest;
    }
    return deadline;
}

// However the connection ended, its file or its stream goes as a last handle would.
void Server::State::end(std::unique_ptr<Connection> connection) {
    if (!connection) return;
    if (connection->session.file) kernel.close(connection->session.file);
    connection->session.file = 0;
    connection->session.audio.close();
    connection->session.midi.close();
    connection->socket.reset();
}

void Server::State::run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    bool acceptPaused = false;
    while (!stopping.load()) {
        // Connections handed back by workers, or adopted, join the loop.
        std::list<std::unique_ptr<Connection>> ending;
        {
            std::lock_guard guard(lock);
            for (auto& connection : adopted) connections.push_back(std::move(connection));
            adopted.clear();
            for (Connection* back : handedBack) back->busy = false;
            handedBack.clear();
            for (auto it = connections.begin(); it != connections.end();) {
                auto next = std::next(it);
                if (!(*it)->busy && (*it)->ended.load()) ending.splice(ending.end(), connections, it);
                it = next;
            }
            finishing += ending.size();
        }
        for (auto& connection : ending) end(std::move(connection));
        {
            std::lock_guard guard(lock);
            finishing -= ending.size();
        }
        ending.clear();

        // What to wait for, and until when.
        fds.clear();
        polled.clear();
        fds.push_back({stopEvent.get(), POLLIN, 0});
        fds.push_back({wakeEvent.get(), POLLIN, 0});
        fds.push_back({listener.get(), short(acceptPaused ? 0 : POLLIN), 0});
        std::optional<SteadyClock::time_point> soonest;
        {
            std::lock_guard guard(lock);
            for (auto& connection : connections) {
                if (connection->busy) continue;
                fds.push_back({connection->socket.get(), POLLIN, 0});
                polled.push_back(connection.get());
                if (const auto deadline = deadlineOf(*connection))
                    soonest = soonest ? std::min(*soonest, *deadline) : *deadline;
            }
        }
        int timeoutMs = -1;
        if (soonest) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*soonest - SteadyClock::now()).count();
            timeoutMs = int(std::clamp<int64_t>(left, 0, 60000));
        }
        if (acceptPaused) timeoutMs = timeoutMs < 0 ? 50 : std::min(timeoutMs, 50);
        acceptPaused = false;
        if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents) {
            uint64_t count = 0;
            if (read(wakeEvent.get(), &count, sizeof count) < 0) {
                // Nothing was pending after all.
            }
        }
        // Out of descriptors: wait a little rather than spin on the queue.
        if (fds[2].revents & POLLIN) acceptPaused = acceptPending();

        const auto now = SteadyClock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            Connection& connection = *polled[i];
            if (connection.ended.load()) continue;  // evicted meanwhile
            const short revents = fds[i + 3].revents;
            ReadResult result = ReadResult::Waiting;
            if (revents) {
                try {
                    result = readSome(connection);
                } catch (const std::exception&) {
                    result = ReadResult::Broken;  // out of memory for the message
                }
            }
            if (result == ReadResult::Waiting) {
                const auto deadline = deadlineOf(connection);
                if (!deadline || now < *deadline) continue;
                // Too slow: a connection that never sent a whole first message
                // makes room; one that stalled inside a message is broken.
                if (!connection.served && !connection.reader.begun)
                    evicted.fetch_add(1);
                else
                    dropped.fetch_add(1);
                connection.ended.store(true);
                continue;
            }
            if (result == ReadResult::Closed) {
                connection.ended.store(true);
                continue;
            }
            if (result == ReadResult::Broken ||
                !allowed(connection.session.state, connection.reader.message.header.type)) {
                dropped.fetch_add(1);
                connection.ended.store(true);
                continue;
            }
            std::lock_guard guard(lock);
            connection.served = true;
            connection.busy = true;
            work.push_back(&connection);
            workReady.notify_one();
        }
    }
    drainAndEndAll();
}

// Once stopping: waits for every connection a worker holds, then ends them all.
void Server::State::drainAndEndAll() {
    std::list<std::unique_ptr<Connection>> all;
    {
        std::unique_lock guard(lock);
        // Work not yet begun is dropped: a stopping host reads nothing more.
        for (Connection* waiting : work) waiting->busy = false;
        work.clear();
        handedBackReady.wait(guard, [&] {
            for (Connection* back : handedBack) back->busy = false;
            handedBack.clear();
            return std::none_of(connections.begin(), connections.end(), [](const auto& c) { return c->busy; });
        });
        all.swap(connections);
        for (auto& connection : adopted) all.push_back(std::move(connection));
        adopted.clear();
        processes.clear();
    }
    for (auto& connection : all) end(std::move(connection));
}

void Server::State::work_loop() {
    for (;;) {
        Connection* connection = nullptr;
        {
            std::unique_lock guard(lock);
            workReady.wait(guard, [&] { return quitting || !work.empty(); });
            if (work.empty()) return;
            connection = work.front();
            work.pop_front();
        }
        Message request = std::move(connection->reader.message);
        connection->reader.reset();
        bool keep = false;
        try {
            keep = handle(*connection, request);
        } catch (const std::exception&) {
            // Out of memory for a reply: the connection ends like a broken one.
            dropped.fetch_add(1);
        }
        if (!keep) connection->ended.store(true);
        {
            std::lock_guard guard(lock);
            handedBack.push_back(connection);
            handedBackReady.notify_all();
        }
        const uint64_t one = 1;
        if (write(wakeEvent.get(), &one, sizeof one) < 0) {
            // The counter is far from overflowing; the loop wakes either way.
        }
    }
}

bool Server::State::handle(Connection& connection, const Message& request) {
    if (isAudioRequest(request.header.type)) return handleAudio(connection, request);
    if (isMidiRequest(request.header.type)) return handleMidi(connection, request);
    Session& session = connection.session;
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
            bool inStep = true;
            if (!gone) {
                // The driver's calls into the client (its views, its handles) go over this connection.
                ClientCallScope scope(*connection.process->kernelSide, connection.socket.get(),
                                      options.messageTimeoutMs);
                status = kernel.deviceControl(file, code, input, output, bytes);
                inStep = !scope.broken();
            }
            return reply(connection, request, encodeDeviceControlReply(status, bytes, output)) && !gone && inStep;
        }
        case MessageType::SimulatedDevice: {
            SimulatedDeviceAction action{};
            std::string variant;
            if (!decodeSimulatedDevice(request.payload, action, variant)) break;
            std::string line;
            const NTSTATUS status = simulate(connection, action, variant, gone, line);
            session.state = ConnectionState::Ended;
            reply(connection, request, encodeSimulatedDeviceReply(status, line));
            return false;
        }
        case MessageType::WatchDevices: {
            if (gone) {
                reply(connection, request, encodeStatus(STATUS_DEVICE_NOT_CONNECTED));
                return false;
            }
            if (!reply(connection, request, encodeStatus(STATUS_SUCCESS))) return false;
            // Changes from now on; what is present already the watcher may list.
            session.state = ConnectionState::Watching;
            std::lock_guard guard(lock);
            connection.watching = true;
            return true;
        }
        case MessageType::Close: {
            const NTSTATUS status = kernel.close(file);
            file = 0;
            session.state = ConnectionState::Ended;
            reply(connection, request, encodeStatus(status));
            return false;
        }
        default: break;
    }
    // A payload its type does not allow.
    dropped.fetch_add(1);
    return false;
}

NTSTATUS Server::State::simulate(const Connection& connection, SimulatedDeviceAction action, const std::string& variant,
                                 bool gone, std::string& line) {
    // Root may use the host's files, but only the host's own user pulls its device.
    if (connection.process->uid != geteuid()) {
        line = "only the host's own user may plug or unplug its simulated device";
        return STATUS_ACCESS_DENIED;
    }
    if (gone) {
        line = "the host is stopping";
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!simulator) {
        line = "this host has no simulated device to plug or unplug";
        return STATUS_NOT_SUPPORTED;
    }
    return action == SimulatedDeviceAction::Unplug ? simulator->unplug(line) : simulator->plug(variant, line);
}

bool Server::State::handleAudio(Connection& connection, const Message& request) {
    Session& session = connection.session;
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

bool Server::State::handleMidi(Connection& connection, const Message& request) {
    Session& session = connection.session;
    std::vector<uint8_t> payload;
    const MidiSession::Outcome outcome = session.midi.carry(request, stopping.load(), payload);
    if (outcome == MidiSession::Outcome::Refuse) {
        dropped.fetch_add(1);
        return false;
    }
    if (outcome == MidiSession::Outcome::ReplyAndHangUp)
        session.state = ConnectionState::Ended;
    else if (session.midi.streaming())
        session.state = ConnectionState::MidiStream;
    return reply(connection, request, payload) && outcome == MidiSession::Outcome::Reply;
}

void Server::State::tellWatchers(const DeviceChange& change) {
    const std::vector<uint8_t> payload = encodeDeviceChanged(change);
    bool dropping = false;
    {
        std::lock_guard guard(lock);
        for (auto& connection : connections) {
            if (!connection->watching || connection->ended.load()) continue;
            // Never waits: a watcher that lets its messages pile up is broken.
            if (!sendMessage(connection->socket.get(), MessageType::DeviceChanged, 0, payload, 0)) {
                connection->ended.store(true);
                dropped.fetch_add(1);
                dropping = true;
            }
        }
    }
    const uint64_t one = 1;
    if (dropping && write(wakeEvent.get(), &one, sizeof one) < 0) {
        // The loop ends them on its next round either way.
    }
}

void Server::deviceInterfaceChanged(const GUID& category, const std::string& symbolicLink, bool arrived) {
    if (!state_->running.load()) return;
    DeviceChange change;
    change.event = arrived ? DeviceEvent::Arrived : DeviceEvent::Removed;
    change.category = category;
    change.symbolicLink = symbolicLink;
    state_->tellWatchers(change);
}

Server::Server(win::KernelLink& kernel, audio::AudioLink* audio, DeviceSimulator* simulator, midi::MidiLink* midi)
    : state_(std::make_unique<State>(kernel, audio, simulator, midi)) {}

Server::~Server() { stop(); }

StartResult Server::start(const ServerOptions& options, std::string& error) {
    if (state_->running.load()) {
        error = "already started";
        return StartResult::SocketFailed;
    }
    State& s = *state_;
    s.options = options;
    s.options.workers = std::max<size_t>(options.workers, 1);
    s.socketPath = socketPathIn(options.runtimeDir);
    if (!prepareRuntimeDir(options.runtimeDir, error)) return StartResult::RuntimeDirUnusable;
    switch (s.instanceLock.acquire(lockPathIn(options.runtimeDir), error)) {
        case InstanceLock::Result::Acquired: break;
        case InstanceLock::Result::HeldElsewhere:
            error = "another velmowdm is already serving " + s.socketPath;
            return StartResult::AlreadyServing;
        case InstanceLock::Result::Failed: return StartResult::RuntimeDirUnusable;
    }
    auto fail = [&](const char* what) {
        error = s.socketPath + ": " + what + " (" + std::strerror(errno) + ")";
        s.listener.reset();
        s.stopEvent.reset();
        s.wakeEvent.reset();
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

    s.listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.listener) return fail("cannot create the socket");
    // Created private, not just made private after: no moment where others could connect.
    const mode_t previous = umask(0177);
    const int bound = bind(s.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) return fail("cannot bind the socket");
    // A generous queue: the loop takes connections in bursts, and a client
    // that finds it full hears "busy", not "no host".
    if (chmod(s.socketPath.c_str(), 0600) != 0 || listen(s.listener.get(), 256) != 0) {
        unlink(s.socketPath.c_str());
        return fail("cannot listen on the socket");
    }
    s.stopEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s.wakeEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stopEvent || !s.wakeEvent) {
        unlink(s.socketPath.c_str());
        return fail("cannot create the loop's events");
    }
    s.stopping.store(false);
    s.quitting = false;
    try {
        // Named for per-thread accounts (bench/host_cpu.sh -t).
        for (size_t i = 0; i < s.options.workers; ++i)
            s.workers.emplace_back([&s] {
                pthread_setname_np(pthread_self(), "ipc-worker");
                s.work_loop();
            });
        s.loop = std::thread([&s] {
            pthread_setname_np(pthread_self(), "ipc-loop");
            s.run();
        });
    } catch (const std::system_error&) {
        {
            std::lock_guard guard(s.lock);
            s.quitting = true;
        }
        s.workReady.notify_all();
        for (std::thread& worker : s.workers) worker.join();
        s.workers.clear();
        unlink(s.socketPath.c_str());
        return fail("cannot start the serving threads");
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
    // The loop waits for the workers' connections, then ends every one.
    s.loop.join();
    {
        std::lock_guard guard(s.lock);
        s.quitting = true;
    }
    s.workReady.notify_all();
    for (std::thread& worker : s.workers) worker.join();
    s.workers.clear();
    s.listener.reset();
    unlink(s.socketPath.c_str());
    s.stopEvent.reset();
    s.wakeEvent.reset();
    // Released last: a new host may take over only once our socket is gone.
    s.instanceLock.release();
}

bool Server::running() const { return state_->running.load(); }

std::string Server::socketPath() const { return state_->socketPath; }

bool Server::adopt(Fd socket) {
    State& s = *state_;
    if (!s.running.load()) return false;
    std::unique_ptr<Connection> connection = s.admit(std::move(socket));
    if (!connection) return false;
    {
        std::lock_guard guard(s.lock);
        s.adopted.push_back(std::move(connection));
    }
    const uint64_t one = 1;
    if (write(s.wakeEvent.get(), &one, sizeof one) < 0) {
        // The loop picks it up on its next round either way.
    }
    return true;
}

Server::Counters Server::counters() const {
    return {state_->accepted.load(), state_->refused.load(), state_->dropped.load(), state_->evicted.load()};
}

size_t Server::connections() const {
    // Until a connection's file and stream have closed, it is still served:
    // what its end did is visible once it no longer counts.
    std::lock_guard guard(state_->lock);
    return state_->adopted.size() + state_->connections.size() + state_->finishing;
}

}  // namespace ipc
