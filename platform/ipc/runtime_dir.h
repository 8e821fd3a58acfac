// Where the velmowdm host and its clients meet, and who may meet there.
//
// The runtime directory holds the host's socket (velmowdm.sock, 0600) and its
// instance lock (velmowdm.lock, held for the host's life, so a second host on
// the same directory refuses to start and a crashed host's leftovers count as
// stale). The directory is owned by the host's user and no other user can
// write to it; one the host makes is 0700. One that others can write to (a
// shared directory such as /tmp) is refused, never changed.
//
// Called at start-up by the host and on first use by clients; only the
// host's preparation creates or changes anything on disk.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/ipc/transport.h"

namespace ipc {

// $VELMO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velmo (an absolute one only),
// else /tmp/velmo-<uid>. Empty variables count as unset.
std::string runtimeDirFrom(const char* velmoRuntimeDir, const char* xdgRuntimeDir, unsigned uid);
std::string runtimeDir();  // from this process's environment and user

std::string socketPathIn(const std::string& runtimeDir);
std::string lockPathIn(const std::string& runtimeDir);

// Creates the directory (and missing parents) as 0700. An existing one must
// be a real directory owned by this user that group and others cannot write
// to; its mode is never changed. False with a one-line reason (what is wrong
// and what to use instead) otherwise.
bool prepareRuntimeDir(const std::string& dir, std::string& error);

// Who may talk to a host run by `hostUid`: its own user and root.
bool peerAllowed(uid_t peerUid, uid_t hostUid);

// The peer of a connected local socket; false when the system cannot say.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
bool peerCredentials(int socket, PeerCredentials& out);

// The host's instance lock: held while the object lives.
class InstanceLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };
    Result acquire(const std::string& path, std::string& error);
    void release() { fd_.reset(); }
    bool held() const { return bool(fd_); }

private:
    Fd fd_;
};

}  // namespace ipc
