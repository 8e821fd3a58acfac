// velmo: the command line of the device. It talks to a running velmowdm host
// through CDeviceInterface, like every user-mode program; see app.h for the
// commands. This file only provides the real environment.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/host_reach.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/ipc/simulated_device_request.h"
#include "platform/win/windows.h"
#include "tools/velmo/app.h"

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void askToStop(int) { stopAsked = 1; }

class TerminalEnvironment final : public velmo::cli::Environment {
public:
    std::ostream& out() override { return std::cout; }
    std::ostream& err() override { return std::cerr; }
    bool errIsTerminal() override { return ::isatty(STDERR_FILENO) == 1; }

    uint64_t nowMs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::string hostLocation() override { return "looked for its socket at " + ipc::socketPathIn(ipc::runtimeDir()); }
    std::string hostUnreachable(uint32_t lastError) override {
        const std::string dir = ipc::runtimeDir();
        // The host said it was busy; asking again would only be refused again.
        if (lastError == ERROR_BUSY) return ipc::describe({ipc::HostReach::Busy, 0}, dir);
        return ipc::describe(ipc::reachHost(dir), dir);
    }
    bool askSimulatedDevice(bool plug, const std::string& variant, std::string& line) override {
        const ipc::SimulatedDeviceAction action =
            plug ? ipc::SimulatedDeviceAction::Plug : ipc::SimulatedDeviceAction::Unplug;
        // Plugging waits for the driver's start, which may take a while on a busy machine.
        const NTSTATUS status =
            ipc::askSimulatedDevice(ipc::socketPathIn(ipc::runtimeDir()), action, variant, 30000, line);
        return NT_SUCCESS(status);
    }

    // SIGINT (Ctrl-C) and SIGTERM ask the command to stop. The handler is
    // reset by its first signal, so that a second Ctrl-C ends a command that
    // does not stop. Interrupted waits restart where the system allows it.
    void catchInterrupts() override {
        struct sigaction action {};
        action.sa_handler = askToStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    bool interrupted() override { return stopAsked != 0; }
};

}  // namespace

int main(int argc, char** argv) {
    // A host that goes away mid-request must end the request, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    TerminalEnvironment env;
    const int code = velmo::cli::run(args, env);
    std::cout.flush();
    return code;
}
