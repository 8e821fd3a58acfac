// Messages over a local stream socket: one whole message in or out per call,
// with sendmsg/recvmsg so descriptors can travel beside a message.
//
// Called from the host's connection threads and from client threads; each
// call works on one socket and keeps no state between calls. Every wait is
// bounded (a timeout, or the stop descriptor of the caller); nothing raises
// signals (MSG_NOSIGNAL). Descriptors that arrive are always owned by the
// received message, so one nobody expected is closed with it.
#pragma once

#include <sys/socket.h>

#include <span>
#include <utility>
#include <vector>

#include "platform/ipc/protocol.h"

namespace ipc {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Message {
    Header header;
    std::vector<uint8_t> payload;
    std::vector<Fd> descriptors;
};

enum class Receive {
    Ok,
    Closed,     // the peer hung up between messages
    Truncated,  // the peer hung up inside a message
    Malformed,  // a header that breaks the rules, or descriptors it may not carry
    TimedOut,
    Stopped,  // the stop descriptor became readable
    Failed,   // a socket error
};
const char* toString(Receive result);

struct Waits {
    int firstByteMs = -1;  // until a message begins; -1 waits for ever (or the stop descriptor)
    int restMs = 5000;     // for the rest of it, once begun
    int stopFd = -1;       // readable: give up (Stopped)
};

Receive receiveMessage(int socket, Message& out, const Waits& waits);

// Takes every descriptor of the control messages of a received `header` into `out`.
void collectDescriptors(msghdr& header, std::vector<Fd>& out);

// Sends the whole message within timeoutMs; false when the peer is gone or too slow.
bool sendMessage(int socket, MessageType type, uint32_t requestId, std::span<const uint8_t> payload, int timeoutMs,
                 std::span<const int> descriptors = {}, uint32_t flags = 0);

// Sends raw bytes (for tests that play a broken peer); false on failure.
bool sendRaw(int socket, std::span<const uint8_t> bytes, int timeoutMs);

}  // namespace ipc
