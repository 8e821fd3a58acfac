// Started with fork and exec rather than posix_spawn, which cannot ask for
// the parent-death signal. Between the two the child makes only
// async-signal-safe calls, so a test process with threads is safe to fork.
#include "tests/support/tied_spawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmo::testing {

pid_t tiedSpawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                StandardStreams streams) {
    // Everything the child needs is built before the fork: it may not allocate.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid > 0) return pid;

    // The parent may have died before the request took: then nobody would
    // send the signal.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i)
        if (sources[i] >= 0 && dup2(sources[i], targets[i]) < 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &byDefault, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

}  // namespace velmo::testing
