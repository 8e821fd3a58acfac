// Running the programs and talking to the socket; see hostile_support.h.
#include "tests/hostile/hostile_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ipc/protocol.h"

// Starts the built programs as child processes with their output in files, waits for them against
// deadlines, and speaks just enough of the socket protocol to occupy or probe a host. Launching
// goes through start() and waiting through reap(), whose negative results mean "still running"
// (-1) or "nothing to wait for" (-3). Host builds on both and remembers the exit code, because a
// process can be reaped only once. Output is read back from the files each time it is asked for,
// so a running host can be watched.
extern char** environ;

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;

std::string programIn(const char* built, const char* name) {
    const char* dir = std::getenv("VELMO_PROGRAMS_DIR");
    // An empty variable counts as unset; otherwise the path would become "/velmo" at the root.
    return dir && *dir ? std::string(dir) + "/" + name : std::string(built);
}

int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        // Without WUNTRACED a child is reported only when it exited or was killed, so two cases
        // suffice. Death by SIGTERM (15) gives 143.
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0) return -3;
        // Checked after waitpid, so a limit of zero still polls once. The child stays reapable
        // after -1.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

// fork and exec, so that a child can also give up root first.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile, uid_t asUser) {
    // The pointer arrays are built before fork: allocating in the child could hang on a lock that
    // another thread of the parent held. They borrow from the caller's strings.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Opened before any change of user, so a child running as somebody else can still write its
    // output. The dup2 copies do not inherit O_CLOEXEC and survive the exec.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here: the parent may have threads.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        // The group goes first, because after setuid the process may no longer change it.
        if (asUser != uid_t(-1) && (setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(125);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out);
    ::close(err);
    // A failed fork's -1 must not be kept as a pid: kill(-1) signals every process the user may
    // reach.
    return pid > 0 ? pid : 0;
}

}  // namespace

std::string velmoProgram() { return programIn(VELMO_PROGRAM, "velmo"); }
std::string velmowdmProgram() { return programIn(VELMOWDM_PROGRAM, "velmowdm"); }

std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VELMO_", 6) != 0) env.push_back(*e);
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

Result run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& outputDir, std::chrono::milliseconds limit, uid_t asUser) {
    // Counts across the whole test process, so repeated runs in one directory never overwrite each
    // other's output.
    static int serial = 0;
    const std::string base = outputDir + "/run" + std::to_string(++serial);
    Result result;
    const auto began = Clock::now();
    const pid_t pid = start(program, args, env, base + ".out", base + ".err", asUser);
    EXPECT_NE(pid, 0) << "cannot start " << program;
    if (pid == 0) return result;
    result.code = reap(pid, limit);
    // The second reap collects the killed child before its files are read; its result is dropped
    // so that code stays -1.
    if (result.code == -1) {
        kill(pid, SIGKILL);
        reap(pid, 10s);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    result.out = readText(base + ".out");
    result.err = readText(base + ".err");
    return result;
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& outputDir, const std::string& name) {
    return start(program, args, env, outputDir + "/" + name + ".out", outputDir + "/" + name + ".err", uid_t(-1));
}

int endProgram(pid_t pid, int signal) {
    kill(pid, signal);
    const int code = reap(pid, 20s);
    if (code == -1) {
        kill(pid, SIGKILL);
        // Unlike run(), this reports the kill itself, normally 137 (128 + 9).
        return reap(pid, 10s);
    }
    return code;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    // lstat describes a link rather than its target, and the mask keeps the sticky bit. A missing
    // path gives 0.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : mode_t(0);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no line: "a\nb\n" gives two, and empty text gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Host::Host(const std::vector<std::string>& env, const std::string& outputDir, const std::string& name)
    : outFile_(outputDir + "/" + name + ".out"), errFile_(outputDir + "/" + name + ".err") {
    pid_ = start(velmowdmProgram(), {}, env, outFile_, errFile_, uid_t(-1));
    EXPECT_NE(pid_, 0);
}

Host::~Host() {
    // -2 means no end has been recorded yet, so a host the test already stopped is left alone.
    if (pid_ != 0 && code_ == -2 && stop() == -1) ADD_FAILURE() << "the host did not end on SIGTERM";
}

bool Host::serving() {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        // Output is checked before the exit, so a host that announced itself and then ended still
        // counts as having served.
        if (out().find("velmowdm: serving ") != std::string::npos) return true;
        if (exitWithin(0ms) != -1) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int Host::exitWithin(std::chrono::milliseconds limit) {
    if (code_ != -2) return code_;
    if (pid_ == 0) return -3;
    const int code = reap(pid_, limit);
    // -1 is not remembered, so a later call can wait again.
    if (code != -1) code_ = code;
    return code;
}

int Host::stop(int signal, std::chrono::milliseconds limit) {
    if (code_ != -2) return code_;
    if (pid_ == 0) return -3;
    kill(pid_, signal);
    const int code = exitWithin(limit);
    if (code == -1) {
        kill(pid_, SIGKILL);
        reap(pid_, 10s);
        // Records that SIGTERM was not enough, instead of the 137 that the kill would give.
        code_ = -1;
    }
    return code_;
}

std::string Host::out() const { return readText(outFile_); }
std::string Host::err() const { return readText(errFile_); }

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> listHeader(uint32_t payloadLength, uint32_t requestId) {
    ipc::Header header;
    header.type = ipc::MessageType::ListInterfaces;
    header.requestId = requestId;
    header.payloadLength = payloadLength;
    std::vector<uint8_t> bytes(ipc::kHeaderSize);
    ipc::encodeHeader(header, std::span<uint8_t, ipc::kHeaderSize>(bytes.data(), ipc::kHeaderSize));
    return bytes;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a hang-up into an errno the caller can examine instead of a SIGPIPE that
    // would end the tests. A short send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool listOnce(int fd) {
    if (!sendAll(fd, listHeader())) return false;
    // The reply: its header, then as many bytes as it says.
    std::vector<uint8_t> got;
    size_t want = ipc::kHeaderSize;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // One deadline covers the whole reply. A negative timeout would make poll wait forever,
        // hence the check before it.
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
        uint8_t chunk[4096];
        // Never reads past want, so the first bytes stop exactly at the header's end and the size
        // test below cannot be skipped. With a 24-byte header and a payload of 100, want goes from
        // 24 to 124.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - got.size()), 0);
        if (n <= 0) return false;
        got.insert(got.end(), chunk, chunk + n);
        if (got.size() == ipc::kHeaderSize) {
            ipc::Header header;
            if (ipc::decodeHeader(std::span<const uint8_t, ipc::kHeaderSize>(got.data(), ipc::kHeaderSize), header) !=
                    ipc::HeaderCheck::Ok ||
                header.type != ipc::MessageType::ListReply)
                return false;
            want += header.payloadLength;
        }
    }
    return true;
}

}  // namespace hostile
