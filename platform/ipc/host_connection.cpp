// Connect, check who answers, one message out, its reply in.
#include "platform/ipc/host_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ipc/runtime_dir.h"

namespace ipc {

NTSTATUS connectToHost(const std::string& socketPath, int timeoutMs, Fd& out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return STATUS_DEVICE_NOT_CONNECTED;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Non-blocking, so a host whose queue of new connections is full costs
    // the timeout, not a wait for ever; every later call waits with poll().
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return STATUS_INSUFFICIENT_RESOURCES;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM) return STATUS_ACCESS_DENIED;
        if (errno != EAGAIN) return STATUS_DEVICE_NOT_CONNECTED;
        // A queue of new connections that stays full is a busy host, not a missing one.
        if (std::chrono::steady_clock::now() >= deadline) return STATUS_DEVICE_BUSY;
        poll(nullptr, 0, 10);
    }
    // Only a host of our own user (or root) hears our requests.
    PeerCredentials host;
    if (!peerCredentials(socket.get(), host) || !peerAllowed(host.uid, geteuid())) return STATUS_ACCESS_DENIED;
    out = std::move(socket);
    return STATUS_SUCCESS;
}

namespace {

// A host that will not serve us says why before it hangs up.
NTSTATUS refusal(const Message& message) {
    RefusalReason reason{};
    if (message.header.type != MessageType::Refused || !decodeRefused(message.payload, reason))
        return STATUS_DEVICE_NOT_CONNECTED;
    return reason == RefusalReason::Busy ? STATUS_DEVICE_BUSY : STATUS_ACCESS_DENIED;
}

}  // namespace

NTSTATUS retryWhileBusy(int timeoutMs, const std::function<NTSTATUS()>& call) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kBusyRetryMs));
    int pauseMs = 5;
    for (;;) {
        const NTSTATUS status = call();
        if (status != STATUS_DEVICE_BUSY || std::chrono::steady_clock::now() >= deadline) return status;
        poll(nullptr, 0, pauseMs);
        pauseMs = std::min(pauseMs * 2, 100);
    }
}

NTSTATUS exchange(HostConnection& connection, MessageType type, std::span<const uint8_t> payload, Message& reply,
                  int timeoutMs, uint32_t flags) {
    if (!connection.socket) return STATUS_DEVICE_NOT_CONNECTED;
    const uint32_t id = connection.nextRequestId++;
    if (!sendMessage(connection.socket.get(), type, id, payload, timeoutMs, {}, flags)) {
        // A host that refused us may have hung up before our request went
        // out; what it said is waiting to be read.
        Message said;
        const Receive received = receiveMessage(connection.socket.get(), said, {0, timeoutMs, -1});
        connection.socket.reset();
        return received == Receive::Ok ? refusal(said) : STATUS_DEVICE_NOT_CONNECTED;
    }
    const Receive received = receiveMessage(connection.socket.get(), reply, {timeoutMs, timeoutMs, -1});
    if (received == Receive::Ok && reply.header.type == MessageType::Refused) {
        connection.socket.reset();
        return refusal(reply);
    }
    if (received != Receive::Ok || reply.header.type != replyTo(type) || reply.header.requestId != id) {
        connection.socket.reset();
        return received == Receive::TimedOut ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
    }
    return STATUS_SUCCESS;
}

}  // namespace ipc
