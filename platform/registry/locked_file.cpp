// POSIX file handling for the store. Each call retries EINTR and reports the
// failing step with errno's text; descriptors are closed on every path.
#include "platform/registry/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace registry::file {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    int reset() {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

Status ioError(std::string& why, const std::string& what, const std::string& path, int error = errno) {
    why = what + " " + path + ": " + std::strerror(error);
    return Status::IoError;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(size_t(written));
    }
    return true;
}

int fsyncRetrying(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

Lock::~Lock() { release(); }

void Lock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    fd_ = -1;
}

Status Lock::acquire(const std::string& filePath, Mode mode, std::string& why) {
    release();
    std::string lockPath = filePath + ".lock";
    int opened = openRetrying(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (opened < 0 && (errno == EACCES || errno == EROFS))
        opened = openRetrying(lockPath.c_str(), O_RDONLY);  // a read-only folder can still be read
    Fd fd(opened);
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            why = "folder of " + filePath + " does not exist";
            return Status::NotFound;
        }
        return ioError(why, "cannot open lock file", lockPath);
    }
    // Polling rather than blocking so a process that hangs holding the lock
    // costs the others an error, not their own hang.
    int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
    auto pause = std::chrono::microseconds(100);
    while (::flock(fd.get(), operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return ioError(why, "cannot lock", lockPath);
        if (std::chrono::steady_clock::now() >= deadline) {
            why = lockPath + " held by another process for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLockTimeout).count()) + " s";
            return Status::Busy;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    fd_ = fd.release();
    return Status::Ok;
}

Status makeParentDirectories(const std::string& filePath, std::string& why) {
    std::string parent = parentOf(filePath);
    struct stat info;
    if (::stat(parent.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return Status::Ok;
        why = parent + " is not a folder";
        return Status::IoError;
    }
    // Walk down from the top, creating what is missing; an existing folder
    // (perhaps made by another process just now) is fine.
    for (size_t slash = parent.find('/', 1);; slash = parent.find('/', slash + 1)) {
        std::string prefix = parent.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ioError(why, "cannot create folder", prefix);
        if (slash == std::string::npos) break;
    }
    return Status::Ok;
}

Status readWhole(const std::string& path, size_t maxBytes, std::string& text, bool& exists, std::string& why) {
    exists = false;
    text.clear();
    Fd fd(openRetrying(path.c_str(), O_RDONLY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Status::Ok;
        return ioError(why, "cannot open", path);
    }
    exists = true;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return ioError(why, "cannot stat", path);
    if (!S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return Status::IoError;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return ioError(why, "cannot read", path);
        }
        if (got == 0) break;
        if (text.size() + size_t(got) > maxBytes) {
            why = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return Status::TooLarge;
        }
        text.append(buffer, size_t(got));
    }
    return Status::Ok;
}

Status replaceAtomically(const std::string& path, std::string_view text, std::string& why) {
    // One fixed temporary name: writers hold the exclusive lock, and a crash's
    // leftover is simply truncated by the next writer.
    std::string temporary = path + ".tmp";
    Fd fd(openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() < 0) return ioError(why, "cannot create", temporary);
    auto fail = [&](const char* what) {
        int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return ioError(why, what, temporary, error);
    };
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
        return fail("cannot set the mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    if (fsyncRetrying(fd.get()) != 0) return fail("cannot flush");
    if (fd.reset() != 0) return fail("cannot close");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot rename over the registry file");
    // The rename is durable only once the folder is flushed too.
    std::string parent = parentOf(path);
    Fd folder(openRetrying(parent.c_str(), O_RDONLY | O_DIRECTORY));
    if (folder.get() < 0) return ioError(why, "cannot open folder", parent);
    if (fsyncRetrying(folder.get()) != 0 && errno != EINVAL)  // EINVAL: the file system cannot, nothing to do
        return ioError(why, "new file in place, but cannot flush folder", parent);
    return Status::Ok;
}

}  // namespace registry::file
