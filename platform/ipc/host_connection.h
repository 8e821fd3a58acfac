// One connection from a user-mode program to the velmowdm host: made only
// to a host of this user or root, then one request and its reply at a time.
// Shared by the links that talk to the host (files, audio streams).
//
// Any thread; the caller serialises the requests of one connection (its
// lock). Every wait is bounded by the timeout given; a request that fails
// in any way closes the connection, so nothing later is read as its reply.
#pragma once

#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "platform/ipc/client_process.h"
#include "platform/ipc/transport.h"

namespace ipc {

struct HostConnection {
    std::mutex lock;  // one request at a time
    Fd socket;
    uint32_t nextRequestId = 1;
    // What the host's kernel had this process map through this connection.
    HostViews views;
};

// Connects within timeoutMs. STATUS_ACCESS_DENIED when the host is someone
// else's (or the socket's permissions refuse us), STATUS_DEVICE_BUSY when its
// queue of new connections stayed full, STATUS_DEVICE_NOT_CONNECTED when none
// answers.
NTSTATUS connectToHost(const std::string& socketPath, int timeoutMs, Fd& out);

// Sends the request and takes its reply, each within timeoutMs. A reply
// that is not the answer to this request counts as a broken host. A host
// that refuses the connection gives STATUS_DEVICE_BUSY (busy) or
// STATUS_ACCESS_DENIED (it serves another user).
NTSTATUS exchange(HostConnection& connection, MessageType type, std::span<const uint8_t> payload, Message& reply,
                  int timeoutMs);

// Runs `call` (one connection and its first exchange) again while the host
// says it is busy, with short pauses, for at most `timeoutMs` (and never
// past kBusyRetryMs): a host at its connection limit frees places as its
// idle connections time out.
inline constexpr int kBusyRetryMs = 3000;
NTSTATUS retryWhileBusy(int timeoutMs, const std::function<NTSTATUS()>& call);

// Links return statuses: running out of memory for a message is one of them.
template <typename Call>
NTSTATUS guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

}  // namespace ipc
