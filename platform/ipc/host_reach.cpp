// Telling the ways a host cannot be reached apart; see host_reach.h.
#include "platform/ipc/host_reach.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/host_connection.h"
#include "platform/ipc/runtime_dir.h"

namespace ipc {

// Finds out why the host cannot be reached by taking a client's steps in order and stopping at the
// first that fails: search the directory, connect to the socket, check whose process serves it,
// then ask for one listing. describe() turns the result into a line for the user. The report
// starts as NoHost, so an early return that sets nothing means just that. The owner check has to
// stay ahead of the request, since nothing may be sent to another user's host.
HostReachReport reachHost(const std::string& runtimeDir, int timeoutMs) {
    HostReachReport report;
    // X_OK on a directory asks for the right to search it. Only EACCES means denied; a directory
    // that does not exist counts as no host.
    if (::access(runtimeDir.c_str(), X_OK) != 0) {
        report.reach = errno == EACCES ? HostReach::DirectoryDenied : HostReach::NoHost;
        return report;
    }
    const std::string socketPath = socketPathIn(runtimeDir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a byte too, so a sun_path of 108 bytes holds a path of at most
    // 107.
    if (socketPath.size() >= sizeof address.sun_path) return report;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Non-blocking: a host whose queue of new connections is full answers EAGAIN at once.
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return report;
    int connected;
    do connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // Other errors keep NoHost, among them ENOENT (no socket there) and ECONNREFUSED (a socket
        // nobody listens on).
        if (errno == EACCES || errno == EPERM) report.reach = HostReach::SocketDenied;
        if (errno == EAGAIN) report.reach = HostReach::Busy;  // its queue of new connections is full
        return report;
    }
    PeerCredentials host;
    if (!peerCredentials(socket.get(), host)) return report;
    if (!peerAllowed(host.uid, ::geteuid())) {
        report.reach = HostReach::OtherUsersHost;
        report.hostUid = host.uid;
        return report;
    }
    HostConnection connection;
    connection.socket = std::move(socket);
    Message reply;
    // Only the status matters here; the listing in the reply is not looked at.
    const NTSTATUS status = exchange(connection, MessageType::ListInterfaces, encodeList(nullptr), reply, timeoutMs);
    // Whatever is not named here, such as a timeout or a lost connection, ends as NoAnswer.
    if (status == STATUS_SUCCESS)
        report.reach = HostReach::Answers;
    else if (status == STATUS_DEVICE_BUSY)
        report.reach = HostReach::Busy;
    else if (status == STATUS_ACCESS_DENIED)
        report.reach = HostReach::RefusedByHost;
    else
        report.reach = HostReach::NoAnswer;
    return report;
}

std::string describe(const HostReachReport& report, const std::string& runtimeDir) {
    const std::string socketPath = socketPathIn(runtimeDir);
    // A new HostReach value needs a case here: without one it falls through to the empty string,
    // which callers read as Answers.
    switch (report.reach) {
        case HostReach::Answers: return "";
        case HostReach::NoHost: return "no velmowdm host is running (looked for its socket at " + socketPath + ")";
        case HostReach::DirectoryDenied:
            return "permission denied on the runtime directory " + runtimeDir +
                   ": it belongs to another user's host (set VELMO_RUNTIME_DIR to your own host's directory)";
        case HostReach::SocketDenied:
            return "permission denied on the host's socket " + socketPath +
                   ": it belongs to another user's host (set VELMO_RUNTIME_DIR to your own host's directory)";
        case HostReach::OtherUsersHost:
            return "the velmowdm host at " + socketPath + " runs as another user (uid " +
                   std::to_string(report.hostUid) + "); velmo talks only to a host of its own user or root";
        case HostReach::RefusedByHost:
            return "refused by the velmowdm host at " + socketPath + ": it serves only its own user and root";
        case HostReach::Busy:
            return "the velmowdm host at " + socketPath +
                   " is busy: it serves as many connections as it takes; "
                   "try again";
        case HostReach::NoAnswer: return "the velmowdm host at " + socketPath + " did not answer";
    }
    return "";
}

}  // namespace ipc
