// The real environment of a command: the terminal, the monotonic clock, the
// velmowdm host found through the runtime directory, Ctrl-C. Shared by the
// programs that talk to a running host (velmo, velmo-asio).
//
// The command's one thread.
#pragma once

#include "tools/velmo/environment.h"

namespace velmo::cli {

class TerminalEnvironment final : public Environment {
public:
    std::ostream& out() override;
    std::ostream& err() override;
    bool errIsTerminal() override;
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    std::string hostLocation() override;
    std::string hostUnreachable(uint32_t lastError) override;
    bool askSimulatedDevice(bool plug, const std::string& variant, std::string& line) override;
    // SIGINT (Ctrl-C) and SIGTERM ask the command to stop. The handler is
    // reset by its first signal, so that a second Ctrl-C ends a command that
    // does not stop. Interrupted waits restart where the system allows it.
    void catchInterrupts() override;
    bool interrupted() override;
};

}  // namespace velmo::cli
