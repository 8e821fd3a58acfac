// Small tools for the transport tests: a raw client that can speak the protocol badly on purpose, and a velmowdm child
// process. Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ipc/transport.h"

namespace ipc::testing {

inline constexpr int kWaitMs = 10000;

// Whether anything is at `path`, a link not followed.
bool exists(const std::string& path);
// The permission bits of what is at `path`; a test failure when nothing is there.
mode_t modeOf(const std::string& path);

// A connection to the socket, or an invalid Fd.
Fd connectTo(const std::string& socketPath);
// Reads (and drops) whatever comes until the peer hangs up (a socket) or
// every writer is gone (a pipe); false if that has not happened within the wait.
bool hangsUp(int socket, int waitMs = kWaitMs);
// One reply, waited for at most kWaitMs.
bool receiveReply(int socket, Message& reply);

// A header as raw bytes, with any field set as a broken peer would.
struct RawHeader {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    uint16_t type = uint16_t(MessageType::ListInterfaces);
    uint32_t flags = 0;
    uint32_t requestId = 1;
    uint32_t payloadLength = 0;
    uint32_t descriptorCount = 0;
};
std::vector<uint8_t> bytesOf(const RawHeader& header);

// velmowdm run as a child with its own runtime and state directories; its
// output is collected line by line. Killed if still running at the end.
class HostProcess {
public:
    HostProcess(const std::string& runtimeDir, const std::string& stateDir, std::vector<std::string> arguments = {});
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The first line of its standard output that starts with `prefix`, or
    // "" if none came within the wait (or the process ended first).
    std::string waitForLine(const std::string& prefix, int waitMs = kWaitMs);
    void signal(int number);
    // The exit code, or -1 if it had not exited within the wait (it is then
    // killed), or 128 + the signal that ended it.
    int waitForExit(int waitMs = kWaitMs);
    // Everything it wrote to its standard error.
    std::string errors();

private:
    bool readSome(int waitMs);

    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
    std::string outText_;
    std::string errText_;
    size_t consumed_ = 0;
    int exitCode_ = -2;
};

}  // namespace ipc::testing
