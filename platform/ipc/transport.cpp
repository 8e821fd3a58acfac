// Whole-message I/O on non-blocking reads and writes behind poll(), so a
// silent or stuck peer costs a timeout, never a thread for ever. poll() is
// called only when a read or write would block: the rest of a message that
// has begun, and a message going out, are usually there or have room.
#include "platform/ipc/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ipc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, or -1 for none.
int remainingMs(const std::optional<SteadyClock::time_point>& deadline) {
    // poll() takes a negative timeout as no limit.
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    // A deadline already passed must give 0, which makes poll() look once and return; a negative
    // number would make it wait for ever.
    return left > 0 ? int(left) : 0;
}

// A fixed point in time rather than a length, so repeated waits share one budget: of 5000 ms, a
// first wait of 3000 leaves 2000 for the next. A negative `ms` means no deadline.
std::optional<SteadyClock::time_point> deadlineIn(int ms) {
    if (ms < 0) return std::nullopt;
    return SteadyClock::now() + std::chrono::milliseconds(ms);
}

enum class Ready { Yes, TimedOut, Stopped, Failed };

// Waits until the socket has one of `events`, the deadline passes or the stop descriptor becomes
// readable. An interrupted poll() goes round again with the time still left, so signals do not
// lengthen the wait.
Ready waitFor(int socket, short events, const std::optional<SteadyClock::time_point>& deadline, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {stopFd, POLLIN, 0}};
        // Without a stop descriptor the second entry is left out by the count.
        const int count = poll(fds, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (count < 0) {
            if (errno == EINTR) continue;
            return Ready::Failed;
        }
        // Looked at before the socket's own entry, so when both are ready the stop is what the
        // caller hears.
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return Ready::Stopped;
        if (count == 0) return Ready::TimedOut;
        // Hang-ups and errors are read as such by the recv or send that follows.
        if (fds[0].revents) return Ready::Yes;
    }
}

// How a read ended, before resultOf() weighs it against whether the message had begun.
enum class Fill { Ok, Eof, TimedOut, Stopped, Failed, ControlTruncated };

// Reads exactly `bytes.size()` bytes. `started` says whether the message has
// begun (for the caller's choice of deadline).
Fill fill(int socket, std::span<uint8_t> bytes, std::vector<Fd>& descriptors, const Waits& waits, bool& started,
          std::optional<SteadyClock::time_point>& restDeadline) {
    size_t got = 0;
    const std::optional<SteadyClock::time_point> firstDeadline = deadlineIn(waits.firstByteMs);
    // With a stop descriptor every read waits behind poll(), so a stop always wins.
    bool wait = !started || waits.stopFd >= 0;
    // An empty payload never enters the loop and is Ok without a read. Inside it there is always
    // room for at least one byte, so a recvmsg() of 0 can only mean the peer hung up.
    while (got < bytes.size()) {
        if (wait) {
            const Ready ready = waitFor(socket, POLLIN, started ? restDeadline : firstDeadline, waits.stopFd);
            if (ready == Ready::TimedOut) return Fill::TimedOut;
            if (ready == Ready::Stopped) return Fill::Stopped;
            if (ready == Ready::Failed) return Fill::Failed;
        }
        // Set before the read, so a `continue` after EAGAIN goes back through poll() instead of
        // spinning; a read that brings bytes relaxes it again below.
        wait = true;

        // Set up anew for each read, because recvmsg() overwrites the header's control length.
        // Control data that does not fit shows as MSG_CTRUNC.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        iovec io{bytes.data() + got, bytes.size() - got};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // A reset counts as a hang-up, so it becomes Closed or Truncated like an orderly end,
            // not Failed.
            if (errno == ECONNRESET) return Fill::Eof;
            return Fill::Failed;
        }
        // Taken before the checks that may return, so descriptors that came with a failing read
        // still have an owner that closes them.
        collectDescriptors(header, descriptors);
        if (header.msg_flags & MSG_CTRUNC) return Fill::ControlTruncated;
        if (n == 0) return Fill::Eof;
        // The first byte switches from the first deadline to the rest's. Both live in
        // receiveMessage(), so header and payload share them: with restMs 5000 and a header
        // completed 1000 ms later, the payload has 4000 left.
        if (!started) {
            started = true;
            restDeadline = deadlineIn(waits.restMs);
        }
        got += size_t(n);
        wait = waits.stopFd >= 0;
    }
    return Fill::Ok;
}

Receive resultOf(Fill fill, bool started) {
    switch (fill) {
        case Fill::Ok: return Receive::Ok;
        case Fill::Eof: return started ? Receive::Truncated : Receive::Closed;
        case Fill::TimedOut: return Receive::TimedOut;
        case Fill::Stopped: return Receive::Stopped;
        case Fill::Failed: return Receive::Failed;
        case Fill::ControlTruncated: return Receive::Malformed;
    }
    return Receive::Failed;
}

}  // namespace

// Takes every descriptor of the control messages into `out`.
void collectDescriptors(msghdr& header, std::vector<Fd>& out) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header too. On 64-bit Linux a length of 24 less a header of
        // 16 leaves 8 bytes, so two descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            out.emplace_back(fd);
        }
    }
}

// Closes what is held before taking `fd`; the default of -1 leaves the object empty, as the
// destructor needs.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

const char* toString(Receive result) {
    switch (result) {
        case Receive::Ok: return "ok";
        case Receive::Closed: return "closed";
        case Receive::Truncated: return "truncated";
        case Receive::Malformed: return "malformed";
        case Receive::TimedOut: return "timed out";
        case Receive::Stopped: return "stopped";
        case Receive::Failed: return "failed";
    }
    return "?";
}

Receive receiveMessage(int socket, Message& out, const Waits& waits) {
    // Closes any descriptors still held from an earlier message in `out`.
    out = Message{};
    bool started = false;
    std::optional<SteadyClock::time_point> restDeadline;
    uint8_t headerBytes[kHeaderSize];
    Fill result = fill(socket, headerBytes, out.descriptors, waits, started, restDeadline);
    if (result != Fill::Ok) return resultOf(result, started);
    // Checked before the resize below, so the peer's length sizes no buffer until decodeHeader()
    // has accepted it.
    if (decodeHeader(std::span<const uint8_t, kHeaderSize>(headerBytes), out.header) != HeaderCheck::Ok)
        return Receive::Malformed;
    out.payload.resize(out.header.payloadLength);
    result = fill(socket, out.payload, out.descriptors, waits, started, restDeadline);
    if (result != Fill::Ok) return resultOf(result, started);
    // Compared only now, because descriptors may arrive with any read of the header or the
    // payload.
    if (out.descriptors.size() != out.header.descriptorCount) return Receive::Malformed;
    return Receive::Ok;
}

bool sendMessage(int socket, MessageType type, uint32_t requestId, std::span<const uint8_t> payload, int timeoutMs,
                 std::span<const int> descriptors, uint32_t flags) {
    // Refused before the first byte goes out, so the stream stays usable; a later false may leave
    // part of a message sent.
    if (payload.size() > kMaxPayload || descriptors.size() > kMaxDescriptors) return false;
    Header header;
    header.type = type;
    header.flags = flags;
    header.requestId = requestId;
    header.payloadLength = uint32_t(payload.size());
    header.descriptorCount = uint32_t(descriptors.size());
    uint8_t headerBytes[kHeaderSize];
    encodeHeader(header, headerBytes);

    const std::optional<SteadyClock::time_point> deadline = deadlineIn(timeoutMs);
    size_t sent = 0;
    const size_t total = kHeaderSize + payload.size();
    bool wait = false;
    while (sent < total) {
        if (wait && waitFor(socket, POLLOUT, deadline, -1) != Ready::Yes) return false;
        wait = true;
        iovec io[2];
        int count = 0;
        if (sent < kHeaderSize) io[count++] = {headerBytes + sent, kHeaderSize - sent};
        // After a partial send both pieces resume where they stopped. With a payload of 100 and
        // `sent` at kHeaderSize + 30, the header piece is left out and 70 bytes go from offset 30.
        const size_t payloadSent = sent > kHeaderSize ? sent - kHeaderSize : 0;
        if (payload.size() > payloadSent)
            io[count++] = {const_cast<uint8_t*>(payload.data()) + payloadSent, payload.size() - payloadSent};
        msghdr message{};
        message.msg_iov = io;
        message.msg_iovlen = size_t(count);
        // The descriptors ride with the first byte of the message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
        // `sent` stays 0 until a send succeeds, so a blocked first try attaches them again, and
        // later pieces never do; a second copy would break the receiver's count.
        if (sent == 0 && !descriptors.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // The length without end padding, from which the receiver works out the count: on
            // 64-bit Linux one descriptor gives 20 here but 24 in msg_controllen.
            c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
        }
        const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        sent += size_t(n);
        wait = false;
    }
    return true;
}

// Puts no header before the bytes and, unlike sendMessage(), polls ahead of every send; one
// deadline covers them all.
bool sendRaw(int socket, std::span<const uint8_t> bytes, int timeoutMs) {
    const std::optional<SteadyClock::time_point> deadline = deadlineIn(timeoutMs);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (waitFor(socket, POLLOUT, deadline, -1) != Ready::Yes) return false;
        const ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

}  // namespace ipc
