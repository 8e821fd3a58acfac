// Why a client cannot reach the velmowdm host, told apart so that the user
// hears what happened: the runtime directory or the socket refused by the
// file system's permissions, a host of another user, a host that refused us
// (we are not its user) or is busy, or no host at all.
//
// Called by a client after a request to the host failed; makes at most one
// short connection of its own. Any thread; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>

namespace ipc {

enum class HostReach {
    Answers,          // a host answered a listing
    NoHost,           // no socket, or nobody listening on it
    DirectoryDenied,  // the runtime directory may not be searched
    SocketDenied,     // the socket may not be connected to
    OtherUsersHost,   // the socket is served by a host of another user
    RefusedByHost,    // the host serves only its own user
    Busy,             // the host takes no more connections now
    NoAnswer,         // connected, but the host did not answer in time
};

struct HostReachReport {
    HostReach reach = HostReach::NoHost;
    uid_t hostUid = 0;  // OtherUsersHost
};

HostReachReport reachHost(const std::string& runtimeDir, int timeoutMs = 5000);

// One line for the user ("" for Answers), naming the directory or socket.
std::string describe(const HostReachReport& report, const std::string& runtimeDir);

}  // namespace ipc
