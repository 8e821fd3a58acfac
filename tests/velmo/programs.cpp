// Running the built programs; see programs.h.
#include "tests/velmo/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/tied_spawn.h"

// Starts the built programs as child processes, with their output going to files in a scratch
// directory, and waits for them under a time limit. Velmo runs one command to its end and returns
// its exit code with both outputs, while Host keeps a background process from its constructor to
// its destructor. Host::ready joins the two by repeating a Velmo command until the host answers.
extern char** environ;

namespace velmo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited values of the two variables are dropped before the new ones are added, since with
// duplicates it is not certain which one a program reads. The "=" in the prefix keeps longer names
// that merely begin the same.
std::vector<std::string> environmentWith(const std::string& runtimeDir, const std::string& stateDir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VELMO_RUNTIME_DIR=", 0) != 0 && entry.rfind("VELMO_STATE_DIR=", 0) != 0) env.push_back(entry);
    }
    env.push_back("VELMO_RUNTIME_DIR=" + runtimeDir);
    env.push_back("VELMO_STATE_DIR=" + stateDir);
    return env;
}

}  // namespace

// Returns 0 when the program could not be started; otherwise the caller has to reap the pid, as
// waitFor does. Both output files are truncated at each start.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The arrays only borrow the strings' characters, so args and env must stay unchanged until
    // posix_spawn returns; both arrays end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

// Gives the exit code, or 128 plus the signal number (143 for SIGTERM, 15), or -1 if the limit ran
// out and the child was killed. The child is reaped in each case, so its pid must not be used
// again.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string text(const std::string& path) {
    const std::vector<uint8_t> b = readFile(path);
    return {b.begin(), b.end()};
}

Velmo::Velmo(const ScratchDir& dir) : dir_(dir) {
    ::mkdir(dir_.file("run").c_str(), 0700);
    ::mkdir(dir_.file("state").c_str(), 0700);
    env_ = environmentWith(dir_.file("run"), dir_.file("state"));
}

RunResult Velmo::run(const std::vector<std::string>& args) {
    const pid_t pid = start(args, "velmo");
    EXPECT_NE(pid, 0);
    if (pid == 0) return {};
    const int code = waitFor(pid, std::chrono::seconds(60));
    return {code, text(dir_.file("velmo.out")), text(dir_.file("velmo.err"))};
}

// The name picks the output files. A process that runs alongside Velmo::run needs one other than
// "velmo", or they overwrite each other.
pid_t Velmo::start(const std::vector<std::string>& args, const std::string& name) {
    return spawn(VELMO_PROGRAM, args, env_, dir_.file(name + ".out"), dir_.file(name + ".err"));
}

Host::Host(const ScratchDir& dir, const std::vector<std::string>& env, const std::string& variant) : dir_(dir) {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(dir_.file("host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(dir_.file("host.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in >= 0 && out >= 0 && err >= 0) pid_ = tiedSpawn(VELMOWDM_PROGRAM, {"--sim", variant}, env, {in, out, err});
    // The parent's descriptors are closed whether or not the host was started.
    for (int fd : {in, out, err})
        if (fd >= 0) ::close(fd);
}

Host::~Host() {
    // Besides having nothing to stop, kill with pid 0 would signal the test's own process group.
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    if (waitFor(pid_, std::chrono::seconds(10)) == -1) ADD_FAILURE() << "the host did not end on SIGTERM";
}

bool Host::ready(Velmo& velmo) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && pid_ != 0) {
        int status = 0;
        // A host that has already exited ends the wait early. Clearing pid_ keeps the destructor
        // from signalling a reaped pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            break;
        }
        if (velmo.run({"dfu", "state"}).code == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no host answered; its stderr:\n" << text(dir_.file("host.err"));
    return false;
}

}  // namespace velmo::testing
