// The kernel's calls into a client process over its file's connection, and
// the client's answers; see client_process.h.
#include "platform/ipc/client_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "platform/ipc/host_connection.h"
#include "platform/km/object.h"

namespace ipc {

namespace {

thread_local ClientCallScope* currentScope = nullptr;
std::atomic<size_t> clientViews{0};
std::atomic<EventDescriptorSource> eventSource{nullptr};

// The kernel's stand-in for a client's event: setting it writes to the
// client's eventfd, which wakes the client's waiters. The write neither
// waits (the descriptor is non-blocking; a full counter is already a
// wake-up) nor allocates.
struct RemoteEvent {
    KEVENT event;
    int descriptor;
};

void signalRemote(void* context) {
    const uint64_t one = 1;
    const ssize_t written = ::write(static_cast<RemoteEvent*>(context)->descriptor, &one, sizeof one);
    (void)written;
}

void destroyRemote(PVOID body) {
    auto* remote = static_cast<RemoteEvent*>(body);
    ::close(remote->descriptor);
    remote->~RemoteEvent();
}

}  // namespace

void setEventDescriptorSource(EventDescriptorSource source) { eventSource.store(source); }

// Host side -------------------------------------------------------------------------------------

ClientCallScope::ClientCallScope(RemoteProcess& process, int socket, int timeoutMs)
    : process_(process), socket_(socket), timeoutMs_(timeoutMs), previous_(currentScope), attached_(process) {
    currentScope = this;
}

ClientCallScope::~ClientCallScope() { currentScope = previous_; }

namespace {

// One call into the client on the scope's connection: the request out, its
// reply in. A reply that is not this call's marks the connection broken.
bool callClient(int socket, int timeoutMs, uint32_t id, MessageType type, std::span<const uint8_t> payload,
                std::span<const int> descriptors, Message& reply, bool& broken) {
    if (broken) return false;
    if (!sendMessage(socket, type, id, payload, timeoutMs, descriptors)) {
        broken = true;
        return false;
    }
    if (receiveMessage(socket, reply, {timeoutMs, timeoutMs, -1}) != Receive::Ok ||
        reply.header.type != replyTo(type) || reply.header.requestId != id) {
        broken = true;
        return false;
    }
    return true;
}

}  // namespace

void* RemoteProcess::mapView(int memoryFile, SIZE_T fileOffset, SIZE_T bytes) {
    ClientCallScope* scope = currentScope;
    if (!scope || &scope->process_ != this) return nullptr;
    Message reply;
    const int descriptors[] = {memoryFile};
    if (!callClient(scope->socket_, scope->timeoutMs_, scope->nextId_++, MessageType::MapView,
                    encodeMapView(fileOffset, bytes), descriptors, reply, scope->broken_))
        return nullptr;
    uint64_t address = 0;
    if (!decodeU64(reply.payload, address)) {
        scope->broken_ = true;
        return nullptr;
    }
    if (address == 0) return nullptr;
    std::lock_guard guard(lock_);
    views_[uintptr_t(address)] = bytes;
    if (!heldByViews_) heldByViews_ = weak_from_this().lock();
    return reinterpret_cast<void*>(uintptr_t(address));
}

void RemoteProcess::unmapView(void* address, SIZE_T bytes) {
    // The last view may hold the last reference: let it go only on the way out.
    std::shared_ptr<RemoteProcess> lastHold;
    {
        std::lock_guard guard(lock_);
        if (views_.erase(reinterpret_cast<uintptr_t>(address)) == 0) return;
        if (views_.empty()) lastHold = std::move(heldByViews_);
    }
    // Within one of the process's requests the client undoes its view now;
    // otherwise it goes with the connection that made it.
    ClientCallScope* scope = currentScope;
    if (!scope || &scope->process_ != this) return;
    Message reply;
    callClient(scope->socket_, scope->timeoutMs_, scope->nextId_++, MessageType::UnmapView,
               encodeUnmapView(reinterpret_cast<uintptr_t>(address), bytes), {}, reply, scope->broken_);
}

NTSTATUS RemoteProcess::referenceObjectByHandle(HANDLE handle, PVOID* object) {
    *object = nullptr;
    ClientCallScope* scope = currentScope;
    if (!scope || &scope->process_ != this) return STATUS_INVALID_HANDLE;
    Message reply;
    if (!callClient(scope->socket_, scope->timeoutMs_, scope->nextId_++, MessageType::ReferenceHandle,
                    encodeU64(reinterpret_cast<uintptr_t>(handle)), {}, reply, scope->broken_))
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (!decodeStatus(reply.payload, status) || NT_SUCCESS(status) != (reply.descriptors.size() == 1)) {
        scope->broken_ = true;
        return STATUS_INVALID_HANDLE;
    }
    if (!NT_SUCCESS(status)) return status;
    // The signal writes on the completion path: whatever the client sent, a
    // write to it must not wait.
    const int flags = ::fcntl(reply.descriptors[0].get(), F_GETFL);
    if (flags < 0 || ::fcntl(reply.descriptors[0].get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return STATUS_INVALID_HANDLE;
    PVOID body = km::ob::create(*ExEventObjectType, sizeof(RemoteEvent), destroyRemote);
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    auto* remote = new (body) RemoteEvent{};
    KeInitializeEvent(&remote->event, SynchronizationEvent, FALSE);
    remote->descriptor = reply.descriptors[0].release();
    remote->event.Header.signalContext = remote;
    remote->event.Header.signalled = signalRemote;
    *object = body;
    return STATUS_SUCCESS;
}

size_t RemoteProcess::views() const {
    std::lock_guard guard(lock_);
    return views_.size();
}

// Client side -----------------------------------------------------------------------------------

HostViews::~HostViews() {
    for (const auto& [address, bytes] : views_) {
        ::munmap(reinterpret_cast<void*>(address), bytes);
        clientViews.fetch_sub(1);
    }
}

void* HostViews::map(int memoryFile, uint64_t fileOffset, uint64_t bytes) {
    void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFile, off_t(fileOffset));
    if (view == MAP_FAILED) return nullptr;
    std::lock_guard guard(lock_);
    views_[reinterpret_cast<uintptr_t>(view)] = bytes;
    clientViews.fetch_add(1);
    return view;
}

bool HostViews::unmap(uint64_t address, uint64_t bytes) {
    std::lock_guard guard(lock_);
    auto it = views_.find(uintptr_t(address));
    // Only what this book mapped, and whole: the host names no other memory of ours.
    if (it == views_.end() || it->second != bytes) return false;
    ::munmap(reinterpret_cast<void*>(it->first), it->second);
    views_.erase(it);
    clientViews.fetch_sub(1);
    return true;
}

size_t HostViews::count() const {
    std::lock_guard guard(lock_);
    return views_.size();
}

size_t hostViewsHeld() { return clientViews.load(); }

namespace {

// Answers one call of the host's kernel; false when it is none, or malformed.
bool answer(HostConnection& connection, const Message& call, int timeoutMs) {
    const int socket = connection.socket.get();
    const uint32_t id = call.header.requestId;
    switch (call.header.type) {
        case MessageType::MapView: {
            uint64_t offset = 0, bytes = 0;
            if (!decodeMapView(call.payload, offset, bytes) || call.descriptors.size() != 1) return false;
            void* view = connection.views.map(call.descriptors[0].get(), offset, bytes);
            return sendMessage(socket, MessageType::MapViewReply, id, encodeU64(reinterpret_cast<uintptr_t>(view)),
                               timeoutMs);
        }
        case MessageType::UnmapView: {
            uint64_t address = 0, bytes = 0;
            if (!decodeUnmapView(call.payload, address, bytes)) return false;
            const NTSTATUS status = connection.views.unmap(address, bytes) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
            return sendMessage(socket, MessageType::UnmapViewReply, id, encodeStatus(status), timeoutMs);
        }
        case MessageType::ReferenceHandle: {
            uint64_t handle = 0;
            if (!decodeU64(call.payload, handle)) return false;
            EventDescriptorSource source = eventSource.load();
            Fd descriptor(source ? source(reinterpret_cast<HANDLE>(uintptr_t(handle))) : -1);
            if (!descriptor)
                return sendMessage(socket, MessageType::ReferenceHandleReply, id, encodeStatus(STATUS_INVALID_HANDLE),
                                   timeoutMs);
            const int descriptors[] = {descriptor.get()};
            return sendMessage(socket, MessageType::ReferenceHandleReply, id, encodeStatus(STATUS_SUCCESS), timeoutMs,
                               descriptors);
        }
        default: return false;
    }
}

}  // namespace

NTSTATUS exchangeAnswering(HostConnection& connection, MessageType type, std::span<const uint8_t> payload,
                           Message& reply, int timeoutMs) {
    if (!connection.socket) return STATUS_DEVICE_NOT_CONNECTED;
    const uint32_t id = connection.nextRequestId++;
    if (!sendMessage(connection.socket.get(), type, id, payload, timeoutMs)) {
        connection.socket.reset();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    for (;;) {
        const Receive received = receiveMessage(connection.socket.get(), reply, {timeoutMs, timeoutMs, -1});
        if (received != Receive::Ok) {
            connection.socket.reset();
            return received == Receive::TimedOut ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
        }
        if (reply.header.type == replyTo(type) && reply.header.requestId == id) return STATUS_SUCCESS;
        // Anything else must be a call of the kernel the host makes for this request.
        if (!answer(connection, reply, timeoutMs)) {
            connection.socket.reset();
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        reply = Message{};
    }
}

}  // namespace ipc
