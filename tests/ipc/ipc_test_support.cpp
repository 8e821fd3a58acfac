// The transport tests' tools. The host is started tied to the test
// (tests/support/tied_spawn.h), so a test that dies leaves no host behind.
#include "tests/ipc/ipc_test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/tied_spawn.h"

// Gives tests a raw Unix-socket client and a child process whose output comes back through two
// pipes. Timed loops fix one steady-clock deadline at the start and hand what is left of it to
// each poll. In HostProcess, readSome alone takes bytes off the pipes, and waitForLine,
// waitForExit and errors all call it, so waiting for one kind of output also collects the other.
// An exitCode_ of -2 means the child has not been reaped, and its pid is signalled only in that
// state.
extern char** environ;

namespace ipc::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever". The cast rounds down,
// so 0.9 ms left already counts as none.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // Keeps the set-id and sticky bits and drops the file type: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

Fd connectTo(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, since the copy below takes size() + 1 bytes.
    if (socketPath.size() >= sizeof address.sun_path) return Fd();
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return socket;
}

bool hangsUp(int socket, int waitMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, msLeft(deadline)) <= 0) return false;
        uint8_t bytes[4096];
        const ssize_t n = read(socket, bytes, sizeof bytes);
        if (n == 0) return true;
        // A peer that closes with data still unread can show up as a reset instead of an end of
        // file.
        if (n < 0 && errno == ECONNRESET) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // A socket or a pipe: both read as ended once every writer is gone.
    }
}

bool receiveReply(int socket, Message& reply) {
    return receiveMessage(socket, reply, {kWaitMs, kWaitMs, -1}) == Receive::Ok;
}

// Writes each field low byte first, 24 bytes in all; a two-byte 0x0102 comes out as 02 01. Nothing
// is checked, so wrong values go out as given.
std::vector<uint8_t> bytesOf(const RawHeader& header) {
    std::vector<uint8_t> bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
    };
    put(header.magic, 4);
    put(header.version, 2);
    put(header.type, 2);
    put(header.flags, 4);
    put(header.requestId, 4);
    put(header.payloadLength, 4);
    put(header.descriptorCount, 4);
    return bytes;
}

// If a pipe cannot be made or the spawn fails, pid_ stays -1 and started() is false.
HostProcess::HostProcess(const std::string& runtimeDir, const std::string& stateDir,
                         std::vector<std::string> arguments) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    out_.reset(outPipe[0]);
    err_.reset(errPipe[0]);
    // These close when the constructor returns. A write end kept open here would stop readSome
    // from ever seeing the end of the output.
    Fd outWrite(outPipe[1]), errWrite(errPipe[1]);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited settings are left out so that the two added below are the only ones of their
        // names.
        if (text.rfind("VELMO_RUNTIME_DIR=", 0) != 0 && text.rfind("VELMO_STATE_DIR=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("VELMO_RUNTIME_DIR=" + runtimeDir);
    environment.push_back("VELMO_STATE_DIR=" + stateDir);

    const pid_t pid =
        velmo::testing::tiedSpawn(VELMOWDM_PATH, arguments, environment, {-1, outWrite.get(), errWrite.get()});
    if (pid > 0) pid_ = pid;
}

HostProcess::~HostProcess() {
    // A reaped pid may be reused by the system, so it must not be signalled again.
    if (pid_ > 0 && exitCode_ == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Does one poll and at most one read per pipe. True means a pipe had something to report, which
// may be its closing and not new text.
bool HostProcess::readSome(int waitMs) {
    if (!out_ && !err_) return false;
    // A closed pipe's slot is -1, which poll skips.
    pollfd fds[2] = {{out_ ? out_.get() : -1, POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
    if (poll(fds, 2, waitMs) <= 0) return false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0)
            (i == 0 ? outText_ : errText_).append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            (i == 0 ? out_ : err_).reset();
    }
    return true;
}

// consumed_ carries over between calls, and lines that do not match are passed for good: after
// waiting for "b" in "a\nb\n", a later wait for "a" finds nothing.
std::string HostProcess::waitForLine(const std::string& prefix, int waitMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        for (size_t newline; (newline = outText_.find('\n', consumed_)) != std::string::npos;) {
            std::string line = outText_.substr(consumed_, newline - consumed_);
            consumed_ = newline + 1;
            if (line.rfind(prefix, 0) == 0) return line;
        }
        if ((!out_ && !err_) || msLeft(deadline) == 0) return "";
        readSome(msLeft(deadline));
    }
}

void HostProcess::signal(int number) {
    if (pid_ > 0 && exitCode_ == -2) kill(pid_, number);
}

int HostProcess::waitForExit(int waitMs) {
    if (pid_ <= 0) return -1;
    if (exitCode_ != -2) return exitCode_;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        // Does not block, because the pipes have to be emptied while the child runs.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Collects what was still in the pipes at exit. The break covers a write end held open
            // by some other process.
            while (out_ || err_)
                if (!readSome(1000)) break;
            return exitCode_;
        }
        if (msLeft(deadline) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exitCode_ = -1;
            return -1;
        }
        // Drain its output meanwhile, so a full pipe never holds it up.
        if (!readSome(20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string HostProcess::errors() {
    // Takes only what is ready now; standard output read on the way is kept for waitForLine.
    while (err_ && readSome(0)) {}
    return errText_;
}

}  // namespace ipc::testing
