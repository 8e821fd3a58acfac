// velmo: the command line of the device. It talks to a running velmowdm host
// through CDeviceInterface, like every user-mode program; see app.h for the
// commands. This file only provides the real environment.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tools/velmo/app.h"
#include "tools/velmo/terminal_environment.h"

int main(int argc, char** argv) {
    // A host that goes away mid-request must end the request, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    velmo::cli::TerminalEnvironment env;
    const int code = velmo::cli::run(args, env);
    std::cout.flush();
    return code;
}
