// velmo-asio: an ASIO host on the command line, for the device's ASIO driver
// or any other registered one; see commands.h. This file only provides the
// real environment.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/velmo-asio/commands.h"
#include "tools/velmo/terminal_environment.h"

int main(int argc, char** argv) {
    // A host that goes away mid-request must end the request, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    velmo::cli::TerminalEnvironment env;
    const int code = velmo::asiohost::run(args, env);
    std::cout.flush();
    return code;
}
