// The runtime directory's location, preparation and the instance lock.
#include "platform/ipc/runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ipc {

namespace {

bool set(const char* value) { return value && *value; }

// Stops at one character, so "///" becomes "/" and an empty path stays empty. A trailing slash
// would make the lstat in prepareRuntimeDir follow a symbolic link.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads errno, so call it straight after the failed call, before anything else can change errno.
std::string reason(const std::string& path, const char* what) {
    return path + ": " + what + " (" + std::strerror(errno) + ")";
}

}  // namespace

// With the first argument null or empty, "/run/user/1000/" gives "/run/user/1000/velmo"; a
// relative second argument is skipped, and uid 1000 gives "/tmp/velmo-1000".
std::string runtimeDirFrom(const char* velmoRuntimeDir, const char* xdgRuntimeDir, unsigned uid) {
    if (set(velmoRuntimeDir)) return withoutTrailingSlashes(velmoRuntimeDir);
    if (set(xdgRuntimeDir) && xdgRuntimeDir[0] == '/') {
        const std::string base = withoutTrailingSlashes(xdgRuntimeDir);
        return base == "/" ? "/velmo" : base + "/velmo";
    }
    return "/tmp/velmo-" + std::to_string(uid);
}

std::string runtimeDir() {
    // The effective user is also the one prepareRuntimeDir compares the owner with.
    return runtimeDirFrom(std::getenv("VELMO_RUNTIME_DIR"), std::getenv("XDG_RUNTIME_DIR"), unsigned(geteuid()));
}

std::string socketPathIn(const std::string& runtimeDir) { return runtimeDir + "/velmowdm.sock"; }
std::string lockPathIn(const std::string& runtimeDir) { return runtimeDir + "/velmowdm.lock"; }

bool prepareRuntimeDir(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        error = "no runtime directory";
        return false;
    }
    // Missing parents first, each private to us as we make it.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        // For "/a/b/c" this yields "/a", then "/a/b"; searching from index 1 skips the leading
        // slash, and the last component is left to the mkdir after the loop.
        const std::string parent = dir.substr(0, slash);
        // EEXIST also covers a plain file of that name; the mkdir one level below then fails.
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            error = reason(parent, "cannot create the directory");
            return false;
        }
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = reason(dir, "cannot create the runtime directory");
        return false;
    }
    struct stat info {};
    // EEXIST above proves only that the name is taken, so what is there is checked here. lstat
    // does not follow a final symbolic link, which therefore fails the directory test.
    if (lstat(dir.c_str(), &info) != 0) {
        error = reason(dir, "cannot examine the runtime directory");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = dir + ": the runtime directory is not a directory";
        return false;
    }
    if (info.st_uid != geteuid()) {
        error = dir + ": the runtime directory belongs to another user";
        return false;
    }
    // A directory others can write to is someone else's to share: its mode is
    // left alone (changing it would lock them out) and it is not used.
    if ((info.st_mode & 022) != 0) {
        // Four octal digits and the terminator fit: a mode of 01777 prints as "1777".
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        // Passing null works out the directory used with the variable unset; if that is this same
        // directory, the hint is left out.
        const std::string fallback = runtimeDirFrom(nullptr, std::getenv("XDG_RUNTIME_DIR"), unsigned(geteuid()));
        error = dir + ": the runtime directory can be written by other users (mode " + mode +
                "), so it is not used and not changed; give VELMO_RUNTIME_DIR a directory only you can write to "
                "(mode 0700)" +
                (fallback == dir ? std::string() : ", or leave it unset to use " + fallback);
        return false;
    }
    return true;
}

bool peerAllowed(uid_t peerUid, uid_t hostUid) { return peerUid == hostUid || peerUid == 0; }

bool peerCredentials(int socket, PeerCredentials& out) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // On failure `out` is left untouched.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    out.pid = credentials.pid;
    out.uid = credentials.uid;
    out.gid = credentials.gid;
    return true;
}

InstanceLock::Result InstanceLock::acquire(const std::string& path, std::string& error) {
    // The lock belongs to the open file, so a descriptor inherited across exec would keep it held;
    // O_CLOEXEC prevents that.
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = reason(path, "cannot open the instance lock");
        return Result::Failed;
    }
    // Does not wait for the holder. HeldElsewhere leaves `error` unset, and Server::start words
    // that case itself.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
        error = reason(path, "cannot take the instance lock");
        return Result::Failed;
    }
    // Stored only once locked, so a failed attempt leaves `fd_` as it was.
    fd_ = std::move(fd);
    return Result::Acquired;
}

}  // namespace ipc
