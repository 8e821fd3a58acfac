// Reading and atomically replacing image files; see image_file.h.
#include "tools/velmo/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmo::cli {

std::string fileError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

namespace {

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = fileError("cannot open", path);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    bytes.clear();
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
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
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        error = path + " exists and is not a regular file";
        return -1;
    }
    std::string name = directoryOf(path) + "/." + baseOf(path) + ".velmo-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = fileError("cannot create a file beside", path);
        return -1;
    }
    temporary = name;
    // The new file gets the old one's permissions, or those a new file would get.
    mode_t mode = 0;
    if (exists) {
        mode = info.st_mode & 07777;
    } else {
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
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool ReplacementFile::open(const std::string& path, std::string& error) {
    discard();
    path_ = path;
    fd_ = createBeside(path, temporary_, error);
    return fd_ >= 0;
}

bool ReplacementFile::commit(std::span<const uint8_t> bytes, std::string& error) {
    if (fd_ < 0) {
        error = "no file to write";
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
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
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        error = fileError("cannot write", temporary_);
        discard();
        return false;
    }
    fd_ = -1;
    if (!putInPlace(temporary_, path_, error)) {
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

}  // namespace velmo::cli
