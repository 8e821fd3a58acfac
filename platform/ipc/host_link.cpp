// File requests to the host, each file on a connection of its own. A reply
// that is not the answer to what was asked breaks the connection rather
// than being guessed at.
#include "platform/ipc/host_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "platform/ipc/device_watch.h"

namespace ipc {

HostLink::HostLink(std::string socketPath, int timeoutMs) : socketPath_(std::move(socketPath)), timeoutMs_(timeoutMs) {}

HostLink::~HostLink() {
    std::lock_guard guard(lock_);
    files_.clear();  // the sockets close; the host closes the files
}

std::shared_ptr<HostConnection> HostLink::find(uint64_t file) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : it->second;
}

NTSTATUS HostLink::listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) {
    return guarded([&] {
        out.clear();
        Message reply;
        const NTSTATUS status = retryWhileBusy(timeoutMs_, [&] {
            HostConnection connection;
            const NTSTATUS connected = connectToHost(socketPath_, timeoutMs_, connection.socket);
            if (!NT_SUCCESS(connected)) return connected;
            return exchange(connection, MessageType::ListInterfaces, encodeList(category), reply, timeoutMs_);
        });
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
        std::shared_ptr<HostConnection> connection;
        Message reply;
        const NTSTATUS status = retryWhileBusy(timeoutMs_, [&] {
            connection = std::make_shared<HostConnection>();
            const NTSTATUS connected = connectToHost(socketPath_, timeoutMs_, connection->socket);
            if (!NT_SUCCESS(connected)) return connected;
            return exchange(*connection, MessageType::Create, encodeCreate(symbolicLink), reply, timeoutMs_);
        });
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
        std::shared_ptr<HostConnection> connection = find(file);
        if (!connection) return STATUS_INVALID_HANDLE;
        if (input.size() + output.size() > kMaxControlBytes) return STATUS_INVALID_PARAMETER;
        std::lock_guard serial(connection->lock);
        Message reply;
        // The driver may call into this process (map a view, look up an event) before it answers.
        const NTSTATUS status = exchangeAnswering(*connection, MessageType::DeviceControl,
                                                  encodeDeviceControl(ioControlCode, input, output), reply, timeoutMs_);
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
    std::shared_ptr<HostConnection> connection;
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
    exchange(*connection, MessageType::Close, {}, reply, timeoutMs_);
    connection->socket.reset();
    return STATUS_SUCCESS;
}

size_t HostLink::openFiles() const {
    std::lock_guard guard(lock_);
    return files_.size();
}

namespace {

// Reads the watch's changes until it is destroyed; the destructor wakes the
// thread by shutting the socket down, then waits for it.
class HostInterfaceWatch final : public win::InterfaceWatch {
public:
    HostInterfaceWatch(DeviceWatch watch, win::InterfaceChangeHandler handler)
        : watch_(std::move(watch)), thread_([this, handler = std::move(handler)] { read(handler); }) {}
    ~HostInterfaceWatch() override {
        ::shutdown(watch_.descriptor(), SHUT_RDWR);
        thread_.join();
    }

private:
    void read(const win::InterfaceChangeHandler& handler) {
        DeviceChange change;
        for (;;) {
            const NTSTATUS status = watch_.next(change, -1);
            if (status == STATUS_TIMEOUT) continue;
            if (!NT_SUCCESS(status)) return;  // the host went, or we are going
            handler(win::InterfaceChange{change.event == DeviceEvent::Arrived, change.category, change.symbolicLink});
        }
    }

    DeviceWatch watch_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<win::InterfaceWatch> HostLink::watchInterfaces(win::InterfaceChangeHandler handler) {
    DeviceWatch watch;
    if (!NT_SUCCESS(watch.start(socketPath_, timeoutMs_))) return nullptr;
    try {
        return std::make_unique<HostInterfaceWatch>(std::move(watch), std::move(handler));
    } catch (const std::exception&) {
        return nullptr;  // out of memory, or no thread to be had
    }
}

}  // namespace ipc
