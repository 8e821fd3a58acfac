// A client process as the host's kernel sees it, and the client's answers.
//
// Host side: RemoteProcess is the km::Process of one client process. While
// a worker carries one of its file's device controls (a ClientCallScope),
// the kernel's calls into the process travel over that file's connection:
// a view of a memory file is sent as the file itself (SCM_RIGHTS) and the
// client answers with the address it mapped it at; a handle is answered
// with the eventfd behind the client's event, which becomes a kernel event
// whose KeSetEvent writes to it. Outside such a call (a close, a removal)
// nothing can be asked: a view that ends then is only forgotten, and the
// client's view of it goes with the connection.
//
// Client side: HostViews keeps the views the host had this process make on
// one connection and undoes them when the connection ends; exchangeAnswering
// is exchange() for a device control, answering the host's calls that come
// before its reply.
//
// Threads: a scope belongs to the worker thread that opened it; RemoteProcess
// and HostViews may be called from any thread (a lock guards their books).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "platform/ipc/transport.h"
#include "platform/km/process.h"

namespace ipc {

struct HostConnection;

// Owned through a shared_ptr, it stays alive while the kernel holds views of
// it, even once the client and its connections are gone: a driver may undo a
// view later (a device removed before the client's file could be closed).
class RemoteProcess final : public km::Process, public std::enable_shared_from_this<RemoteProcess> {
public:
    explicit RemoteProcess(pid_t pid) : pid_(pid) {}
    ~RemoteProcess() override = default;

    void* mapView(int memoryFile, SIZE_T fileOffset, SIZE_T bytes) override;
    void unmapView(void* address, SIZE_T bytes) override;
    NTSTATUS referenceObjectByHandle(HANDLE handle, PVOID* object) override;

    pid_t pid() const { return pid_; }
    // Views of this process the kernel holds now.
    size_t views() const;

private:
    pid_t pid_;
    mutable std::mutex lock_;
    std::map<uintptr_t, SIZE_T> views_;
    std::shared_ptr<RemoteProcess> heldByViews_;  // set while views_ is not empty
};

// The calling thread carries a request of `process` that came on `socket`:
// the thread runs attached to the process, and the kernel's calls into it go
// over the socket, each within `timeoutMs`.
class ClientCallScope {
public:
    ClientCallScope(RemoteProcess& process, int socket, int timeoutMs);
    ~ClientCallScope();
    ClientCallScope(const ClientCallScope&) = delete;
    ClientCallScope& operator=(const ClientCallScope&) = delete;

    // A call the client did not answer, or answered wrongly: its connection
    // cannot be trusted to be in step any more.
    bool broken() const { return broken_; }

private:
    friend class RemoteProcess;
    RemoteProcess& process_;
    int socket_;
    int timeoutMs_;
    uint32_t nextId_ = 0x80000000u;
    bool broken_ = false;
    ClientCallScope* previous_;
    km::AttachedProcess attached_;
};

// The client's views for one connection, undone when it ends.
class HostViews {
public:
    HostViews() = default;
    ~HostViews();
    HostViews(const HostViews&) = delete;
    HostViews& operator=(const HostViews&) = delete;

    // Null when the system refuses the mapping.
    void* map(int memoryFile, uint64_t fileOffset, uint64_t bytes);
    // False for an address this book did not map.
    bool unmap(uint64_t address, uint64_t bytes);
    size_t count() const;

private:
    mutable std::mutex lock_;
    std::map<uintptr_t, size_t> views_;
};

// How the client finds the eventfd behind one of its event handles: a new
// descriptor the caller owns, or -1 for a handle that is no event. Installed
// by the user-mode services; without one, every handle is refused.
using EventDescriptorSource = int (*)(HANDLE event);
void setEventDescriptorSource(EventDescriptorSource source);

// Views made for the host that this process holds now, over all connections.
size_t hostViewsHeld();

// exchange() (host_connection.h) for a request that the host may answer with
// calls of the kernel first: each is answered on the connection, within
// timeoutMs, until the reply to the request comes.
NTSTATUS exchangeAnswering(HostConnection& connection, MessageType type, std::span<const uint8_t> payload,
                           Message& reply, int timeoutMs);

}  // namespace ipc
