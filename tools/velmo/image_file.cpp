// Reading and atomically replacing image files; see image_file.h.
#include "tools/velmo/image_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmo::cli {

// Reads errno as it stands, so it has to come before any other call that may change it, a close()
// for example.
std::string fileError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

namespace {

// "fw.bin" gives ".", "/fw.bin" gives "/" and "out/fw.bin" gives "out", so the result can be
// opened as a directory in all three cases.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// createBeside() spells the same mark out in its template; the two must stay alike, or leftovers
// are no longer recognised.
constexpr const char* kTemporaryMark = ".velmo-";

// ".<base>.velmo-" and six characters of mkstemp's.
bool isTemporaryOf(const std::string& name, const std::string& base) {
    const std::string prefix = "." + base + kTemporaryMark;
    // For "fw.bin" the prefix ".fw.bin.velmo-" has 14 characters, so only names of exactly 20
    // match.
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int openRegularFile(const std::string& path, std::string& error) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        error = fileError("cannot open", path);
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        error = path + " is not a regular file";
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = fileError("cannot open", path);
        return -1;
    }
    // The name may have been given to something else in between.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag was needed only for the open; the caller gets a descriptor that reads in the
    // ordinary way.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// If the file cannot be opened, `bytes` keeps its old contents; if a read fails later, it holds
// the part read so far. An empty file is a success with no bytes.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    const int fd = openRegularFile(path, error);
    if (fd < 0) return false;
    bytes.clear();
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Composed before the close, which could replace errno.
            error = fileError("cannot read", path);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

int createBeside(const std::string& path, std::string& temporary, std::string& error) {
    struct stat info {};
    // A path that cannot be looked up counts as a new file; if its directory is missing, mkstemp
    // fails below and gives the reason.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        error = path + " exists and is not a regular file";
        return -1;
    }
    // In the same directory, because a rename works only within one file system. For "out/fw.bin"
    // the template is "out/.fw.bin.velmo-XXXXXX", and mkstemp writes the chosen characters into
    // the string itself.
    std::string name = directoryOf(path) + "/." + baseOf(path) + ".velmo-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = fileError("cannot create a file beside", path);
        return -1;
    }
    // Handed out only once the file exists, so that a caller cleaning up does not unlink a name it
    // did not create.
    temporary = name;
    // Held until the descriptor closes (after the rename): a later run that
    // can take it knows the writer is gone.
    ::flock(fd, LOCK_EX | LOCK_NB);
    // The new file gets the old one's permissions, or those a new file would get.
    mode_t mode = 0;
    if (exists) {
        mode = info.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask
        // of 022 gives 0666 & ~022 = 0644, where mkstemp alone would leave 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    return fd;
}

bool putInPlace(const std::string& temporary, const std::string& path, std::string& error) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = fileError("cannot put the new file in place of", path);
        return false;
    }
    // The rename itself survives a crash once the directory is on disk too.
    const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or flushed is no failure: the new file is already in place
    // under its name.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

std::vector<std::string> removeLeftoversBeside(const std::string& path) {
    std::vector<std::string> removed;
    const std::string folder = directoryOf(path);
    const std::string base = baseOf(path);
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return removed;
    // The names are opened and removed relative to this descriptor, so they stay in the folder
    // being listed even if its path changes meanwhile.
    const int folderFd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (!isTemporaryOf(name, base)) continue;
        // A link under such a name is not followed, and a FIFO does not hold up the open.
        const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat named {};
        // Only our own regular file, still under that name, with no writer holding it.
        const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
                          ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                          ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        if (ours && ::unlinkat(folderFd, name.c_str(), 0) == 0)
            removed.push_back(folder == "." ? name : folder + (folder == "/" ? "" : "/") + name);
        ::close(fd);
    }
    ::closedir(directory);
    return removed;
}

ReplacementFile::~ReplacementFile() { discard(); }

// May be called repeatedly: the descriptor and the name are reset, so a second call, or the
// destructor after a successful finish(), finds nothing to do.
void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool ReplacementFile::open(const std::string& path, std::string& error) {
    discard();
    path_ = path;
    // Done before the new temporary file is made, so the search meets only files of other runs.
    removed_ = removeLeftoversBeside(path);
    fd_ = createBeside(path, temporary_, error);
    return fd_ >= 0;
}

bool ReplacementFile::commit(std::span<const uint8_t> bytes, std::string& error) {
    if (fd_ < 0) {
        error = "no file to write";
        return false;
    }
    size_t written = 0;
    // A write may take fewer bytes than offered; the next one goes on from where it stopped.
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            // The message comes first: discard() clears the name and makes calls that can change
            // errno.
            error = fileError("cannot write", temporary_);
            discard();
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return finish(error);
}

bool ReplacementFile::finish(std::string& error) {
    if (fd_ < 0) {
        error = "no file to write";
        return false;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the path naming an
    // incomplete file where the old one had been whole.
    if (::fsync(fd_) != 0) {
        error = fileError("cannot write", temporary_);
        discard();
        return false;
    }
    // Renamed while still open (and so still locked): a run cleaning up
    // beside the same path never takes it for a leftover.
    if (!putInPlace(temporary_, path_, error)) {
        discard();
        return false;
    }
    // The temporary name no longer exists, so discard() must have nothing to unlink from here on.
    temporary_.clear();
    const int closed = ::close(fd_);
    // Reset whatever close() returned, so that the descriptor is not closed a second time.
    fd_ = -1;
    // The new file already stands at the path at this point; the false result reports an error
    // that only the close revealed.
    if (closed != 0) {
        error = fileError("cannot write", path_);
        return false;
    }
    return true;
}

}  // namespace velmo::cli
