// Requests to the host: connect, check who answers, one message out, its
// reply in. A reply that is not the answer to what was asked breaks the
// connection rather than being guessed at.
#include "platform/ipc/host_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/ipc/runtime_dir.h"

namespace ipc {

namespace {

// Links return statuses: running out of memory for a message is one of them.
template <typename Call>
NTSTATUS guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

}  // namespace

struct HostLink::Connection {
    std::mutex lock;  // one request at a time
    Fd socket;
    uint32_t nextRequestId = 1;
};

HostLink::HostLink(std::string socketPath, int timeoutMs) : socketPath_(std::move(socketPath)), timeoutMs_(timeoutMs) {}

HostLink::~HostLink() {
    std::lock_guard guard(lock_);
    files_.clear();  // the sockets close; the host closes the files
}

NTSTATUS HostLink::connect(Fd& out) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) return STATUS_DEVICE_NOT_CONNECTED;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // Non-blocking, so a host whose queue of new connections is full costs
    // the timeout, not a wait for ever; every later call waits with poll().
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return STATUS_INSUFFICIENT_RESOURCES;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM) return STATUS_ACCESS_DENIED;
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return STATUS_DEVICE_NOT_CONNECTED;
        poll(nullptr, 0, 10);
    }
    // Only a host of our own user (or root) hears our requests.
    PeerCredentials host;
    if (!peerCredentials(socket.get(), host) || !peerAllowed(host.uid, geteuid())) return STATUS_ACCESS_DENIED;
    out = std::move(socket);
    return STATUS_SUCCESS;
}

NTSTATUS HostLink::exchange(Connection& connection, MessageType type, std::span<const uint8_t> payload,
                            Message& reply) {
    if (!connection.socket) return STATUS_DEVICE_NOT_CONNECTED;
    const uint32_t id = connection.nextRequestId++;
    if (!sendMessage(connection.socket.get(), type, id, payload, timeoutMs_)) {
        connection.socket.reset();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const Receive received = receiveMessage(connection.socket.get(), reply, {timeoutMs_, timeoutMs_, -1});
    if (received != Receive::Ok || reply.header.type != replyTo(type) || reply.header.requestId != id) {
        connection.socket.reset();
        return received == Receive::TimedOut ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
    }
    return STATUS_SUCCESS;
}

std::shared_ptr<HostLink::Connection> HostLink::find(uint64_t file) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : it->second;
}

NTSTATUS HostLink::listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) {
    return guarded([&] {
        out.clear();
        Connection connection;
        NTSTATUS status = connect(connection.socket);
        if (!NT_SUCCESS(status)) return status;
        Message reply;
        status = exchange(connection, MessageType::ListInterfaces, encodeList(category), reply);
        if (!NT_SUCCESS(status)) return status;
        NTSTATUS listed = STATUS_SUCCESS;
        if (!decodeListReply(reply.payload, listed, out)) {
            out.clear();
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (!NT_SUCCESS(listed)) out.clear();
        return listed;
    });
}

NTSTATUS HostLink::create(const std::string& symbolicLink, uint64_t& file) {
    return guarded([&] {
        file = 0;
        if (symbolicLink.empty() || symbolicLink.size() > kMaxNameLength ||
            symbolicLink.find('\0') != std::string::npos)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        auto connection = std::make_shared<Connection>();
        NTSTATUS status = connect(connection->socket);
        if (!NT_SUCCESS(status)) return status;
        Message reply;
        status = exchange(*connection, MessageType::Create, encodeCreate(symbolicLink), reply);
        if (!NT_SUCCESS(status)) return status;
        NTSTATUS created = STATUS_SUCCESS;
        if (!decodeStatus(reply.payload, created)) return STATUS_DEVICE_NOT_CONNECTED;
        if (!NT_SUCCESS(created)) return created;
        std::lock_guard guard(lock_);
        file = nextFile_++;
        files_.emplace(file, std::move(connection));
        return STATUS_SUCCESS;
    });
}

NTSTATUS HostLink::deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                                 std::span<uint8_t> output, uint32_t& bytesReturned) {
    return guarded([&] {
        bytesReturned = 0;
        std::shared_ptr<Connection> connection = find(file);
        if (!connection) return STATUS_INVALID_HANDLE;
        if (input.size() + output.size() > kMaxControlBytes) return STATUS_INVALID_PARAMETER;
        std::lock_guard serial(connection->lock);
        Message reply;
        const NTSTATUS status =
            exchange(*connection, MessageType::DeviceControl, encodeDeviceControl(ioControlCode, input, output), reply);
        if (!NT_SUCCESS(status)) return status;
        NTSTATUS result = STATUS_SUCCESS;
        uint32_t returned = 0;
        std::span<const uint8_t> bytes;
        // The buffer comes back whole; anything else is a broken host, not data to trust.
        if (!decodeDeviceControlReply(reply.payload, result, returned, bytes) || bytes.size() != output.size()) {
            connection->socket.reset();
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        std::copy(bytes.begin(), bytes.end(), output.begin());
        bytesReturned = returned;
        return result;
    });
}

NTSTATUS HostLink::close(uint64_t file) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(lock_);
        auto it = files_.find(file);
        if (it == files_.end()) return STATUS_INVALID_HANDLE;
        connection = std::move(it->second);
        files_.erase(it);
    }
    std::lock_guard serial(connection->lock);
    // The host closes the file in the driver whether it answers or not (a
    // host that is gone has closed it already); the caller's file is gone
    // either way.
    Message reply;
    exchange(*connection, MessageType::Close, {}, reply);
    connection->socket.reset();
    return STATUS_SUCCESS;
}

size_t HostLink::openFiles() const {
    std::lock_guard guard(lock_);
    return files_.size();
}

}  // namespace ipc
