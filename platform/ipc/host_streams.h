// What the links that carry streams over the host's socket (audio, MIDI)
// have in common: the table of open streams, each on a connection of its
// own; the first request that makes a connection; a request on a stream's
// connection whose reply, if it cannot be read, is a broken host; a wait
// longer than one message may ask for, asked again until the caller's
// timeout has run out; and the close that hangs up whatever the host says.
//
// Any thread may call. The table has its own lock; the requests of one
// stream are serialised by its connection's lock, which the caller holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/ipc/host_connection.h"

namespace ipc {

// A stream's own connection to the host.
struct HostStream {
    HostConnection connection;
    // Set by close: a call waiting on another thread asks no more, so the
    // close waits for one message at most, not for that call's timeout.
    std::atomic<bool> closing{false};
};

// A host whose reply makes no sense: its connection goes, so nothing later
// is read as an answer.
inline NTSTATUS brokenHost(HostConnection& connection) {
    connection.socket.reset();
    return STATUS_DEVICE_NOT_CONNECTED;
}

// One request on `connection` (its lock held), its reply read by
// read(payload, status); a reply that cannot be read is a broken host.
template <typename Read>
NTSTATUS request(HostConnection& connection, MessageType type, std::span<const uint8_t> payload, int timeoutMs,
                 Read read, uint32_t flags = 0) {
    Message reply;
    NTSTATUS status = exchange(connection, type, payload, reply, timeoutMs, flags);
    if (!NT_SUCCESS(status)) return status;
    return read(std::span<const uint8_t>(reply.payload), status) ? status : brokenHost(connection);
}

// A stream's counters: none at all when the host's reply cannot be read.
template <typename Counters, typename Decode>
NTSTATUS requestCounters(HostConnection& connection, MessageType type, int timeoutMs, Counters& out, Decode decode) {
    return request(connection, type, {}, timeoutMs, [&](std::span<const uint8_t> payload, NTSTATUS& status) {
        if (decode(payload, status, out)) return true;
        out = {};
        return false;
    });
}

// The caller's timeout, handed to the host one message's wait at a time.
class HostDeadline {
public:
    explicit HostDeadline(int64_t timeoutMs)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    // What the next message asks for: all that is left, up to what one may
    // ask; `cut` when that stops short of the caller's timeout.
    struct Ask {
        uint32_t waitMs;
        bool cut;
    };
    Ask next() const {
        const uint32_t left = leftMs();
        return {std::min(left, kMaxAudioWaitMs), left > kMaxAudioWaitMs};
    }

private:
    uint32_t leftMs() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
        return left > 0 ? uint32_t(std::min<int64_t>(left, std::numeric_limits<uint32_t>::max())) : 0;
    }

    std::chrono::steady_clock::time_point end_;
};

// ask(waitMs), one exchange of a wait, asked again while it times out short
// of the deadline and the stream is not being closed.
template <typename Ask>
NTSTATUS askUntil(const HostDeadline& deadline, const HostStream& stream, Ask ask) {
    for (;;) {
        const HostDeadline::Ask next = deadline.next();
        const NTSTATUS status = ask(next.waitMs);
        if (status != STATUS_TIMEOUT || !next.cut || stream.closing.load()) return status;
    }
}

// The open streams of one link, by the handle its callers hold. `Stream`
// is a HostStream with what the link keeps of it.
template <typename Stream>
class HostStreams {
public:
    HostStreams(std::string socketPath, int timeoutMs) : socketPath_(std::move(socketPath)), timeoutMs_(timeoutMs) {}
    ~HostStreams() {
        std::lock_guard guard(lock_);
        streams_.clear();  // the sockets close; the host closes the streams
    }
    HostStreams(const HostStreams&) = delete;
    HostStreams& operator=(const HostStreams&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    // The link's own timeout, on every message.
    int timeoutMs() const { return timeoutMs_; }

    // Connects `connection` and carries its first request, again while the
    // host is busy.
    NTSTATUS connect(HostConnection& connection, MessageType type, std::span<const uint8_t> payload,
                     Message& reply) const {
        return retryWhileBusy(timeoutMs_, [&] {
            connection.socket.reset();
            const NTSTATUS connected = connectToHost(socketPath_, timeoutMs_, connection.socket);
            if (!NT_SUCCESS(connected)) return connected;
            return exchange(connection, type, payload, reply, timeoutMs_);
        });
    }

    // Keeps an opened stream; its handle.
    uint64_t add(std::shared_ptr<Stream> stream) {
        std::lock_guard guard(lock_);
        const uint64_t handle = next_++;
        streams_.emplace(handle, std::move(stream));
        return handle;
    }

    std::shared_ptr<Stream> find(uint64_t handle) const {
        std::lock_guard guard(lock_);
        auto it = streams_.find(handle);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Takes the stream out, tells the host with `closeType` and hangs up.
    // The host closes the stream whether it answers or not (a host that is
    // gone has closed it already); the caller's stream is gone either way.
    NTSTATUS close(uint64_t handle, MessageType closeType) {
        std::shared_ptr<Stream> s;
        {
            std::lock_guard guard(lock_);
            auto it = streams_.find(handle);
            if (it == streams_.end()) return STATUS_INVALID_HANDLE;
            s = std::move(it->second);
            streams_.erase(it);
        }
        s->closing.store(true);
        std::lock_guard serial(s->connection.lock);
        NTSTATUS closed = STATUS_SUCCESS;
        Message reply;
        const NTSTATUS status = guarded([&] { return exchange(s->connection, closeType, {}, reply, timeoutMs_); });
        if (NT_SUCCESS(status) && !decodeStatus(reply.payload, closed)) closed = STATUS_SUCCESS;
        s->connection.socket.reset();
        return closed;
    }

    size_t size() const {
        std::lock_guard guard(lock_);
        return streams_.size();
    }

private:
    std::string socketPath_;
    int timeoutMs_;
    mutable std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<Stream>> streams_;
    uint64_t next_ = 1;
};

}  // namespace ipc
