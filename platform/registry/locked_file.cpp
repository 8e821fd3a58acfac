// POSIX file handling for the store. Each call retries EINTR and reports the
// failing step with errno's text; descriptors are closed on every path.
#include "platform/registry/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files of a write: "<file>.tmp-XXXXXX", fresh for every write.
// "<file>.tmp" is the single name older writers used.
std::string temporaryPrefix(const std::string& path) { return baseOf(path) + ".tmp"; }

bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = name.substr(prefix.size());
    return rest.empty() || (rest.size() == 7 && rest[0] == '-');
}

// Opens an existing regular file, never through a link and never waiting on a
// FIFO or a device: the type is checked before the open and again on what was
// opened (the name may have changed in between). -1 with errno set; EINVAL
// for something that is not a regular file.
int openRegular(const std::string& path, int flags, mode_t mode = 0) {
    struct stat before;
    if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    Fd fd(openRetrying(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode));
    if (fd.get() < 0) {
        if (errno == ELOOP) errno = EINVAL;  // a link put in place meanwhile
        return -1;
    }
    struct stat after;
    if (::fstat(fd.get(), &after) != 0) return -1;
    if (!S_ISREG(after.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait anyway; blocking again keeps the
    // descriptor ordinary.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd.release();
}

std::string typeProblem(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return path + " cannot be examined";
    if (S_ISLNK(info.st_mode)) return path + " is a symbolic link, not a regular file";
    if (S_ISDIR(info.st_mode)) return path + " is a directory, not a regular file";
    if (S_ISFIFO(info.st_mode)) return path + " is a FIFO, not a regular file";
    return path + " is not a regular file";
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
    // Never through a link or onto a FIFO or a directory planted at the name.
    int opened = openRegular(lockPath, O_RDWR | O_CREAT, 0600);
    if (opened < 0 && (errno == EACCES || errno == EROFS))
        opened = openRegular(lockPath, O_RDONLY);  // a read-only folder can still be read
    Fd fd(opened);
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            why = "folder of " + filePath + " does not exist";
            return Status::NotFound;
        }
        if (errno == EINVAL) {
            why = "cannot use the lock file: " + typeProblem(lockPath);
            return Status::IoError;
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
    Fd fd(openRegular(path, O_RDONLY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Status::Ok;
        exists = true;
        if (errno == EINVAL) {
            why = typeProblem(path);
            return Status::IoError;
        }
        return ioError(why, "cannot open", path);
    }
    exists = true;
    // A file that is too large by its size is not read at all; one that grows
    // while it is read is still caught below.
    struct stat info;
    if (::fstat(fd.get(), &info) == 0 && size_t(info.st_size) > maxBytes) {
        why = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return Status::TooLarge;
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

Status checkFolder(const std::string& filePath, std::string& why) {
    const std::string folder = parentOf(filePath);
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0) return ioError(why, "cannot examine folder", folder);
    if (!S_ISDIR(info.st_mode)) {
        why = folder + " is not a folder (a link or a file stands there)";
        return Status::IoError;
    }
    if (info.st_uid != ::geteuid()) {
        why = folder + " belongs to another user (uid " + std::to_string(info.st_uid) +
              "); the registry is written only into a folder of its own user";
        return Status::IoError;
    }
    if ((info.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        why = folder + " can be written by other users (mode " + mode +
              "); the registry is written only into a folder that only its user can change (mode 0700)";
        return Status::IoError;
    }
    return Status::Ok;
}

void removeLeftovers(const std::string& path) {
    const std::string prefix = temporaryPrefix(path);
    DIR* folder = ::opendir(parentOf(path).c_str());
    if (!folder) return;
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // unlink never follows a link: a planted one goes, its target stays.
        if (isTemporaryName(name, prefix)) ::unlinkat(folderFd, name.c_str(), 0);
    }
    ::closedir(folder);
}

Status replaceAtomically(const std::string& path, std::string_view text, std::string& why) {
    if (Status status = checkFolder(path, why); status != Status::Ok) return status;
    // A fresh name, created exclusively: whatever another process put in the
    // folder (a link above all) is never opened, so the registry can only be
    // written into a file this call made.
    std::string temporary = path + ".tmp-XXXXXX";
    int made;
    do made = ::mkostemp(temporary.data(), O_CLOEXEC);
    while (made < 0 && errno == EINTR);
    Fd fd(made);
    if (fd.get() < 0) return ioError(why, "cannot create a temporary file for", path);
    auto fail = [&](const char* what) {
        int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return ioError(why, what, temporary, error);
    };
    // mkostemp makes the file 0600; an existing registry file keeps its bits.
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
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
