// The built programs as a user runs them: velmo and a velmowdm host, each
// with private runtime and state directories, their output in files. Every
// wait is bounded; whatever is started is ended by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/velmo/velmo_rig.h"

namespace velmo::testing {

// Starts `program` with stdout and stderr into the files; 0 when it could not start.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile);
// The exit code, or -1 when it had to be killed after `limit`.
int waitFor(pid_t pid, std::chrono::milliseconds limit);
std::string text(const std::string& path);

// velmo with the directories of `dir`.
class Velmo {
public:
    explicit Velmo(const ScratchDir& dir);
    RunResult run(const std::vector<std::string>& args);
    // Started in the background, its output in NAME.out and NAME.err.
    pid_t start(const std::vector<std::string>& args, const std::string& name);
    const std::vector<std::string>& env() const { return env_; }

private:
    const ScratchDir& dir_;
    std::vector<std::string> env_;
};

// A velmowdm host serving a simulated device, for the life of the object.
class Host {
public:
    Host(const ScratchDir& dir, const std::vector<std::string>& env, const std::string& variant);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Waits until velmo gets an answer, or the host has ended, or 15 s have passed.
    bool ready(Velmo& velmo);

private:
    const ScratchDir& dir_;
    pid_t pid_ = 0;
};

}  // namespace velmo::testing
