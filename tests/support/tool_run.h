// Running one of the built command-line tools through the shell and taking
// what it printed, for tests of what a tool says and how it exits.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace velmo::testing {

struct ToolRun {
    int exitCode = -1;  // -1 when it did not start or did not exit
    std::string output;
};

// `command` is a shell line; redirect 2>&1 in it to take the errors too.
inline ToolRun runTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace velmo::testing
