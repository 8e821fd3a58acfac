// The real environment; see terminal_environment.h.
#include "tools/velmo/terminal_environment.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "platform/ipc/host_reach.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/ipc/simulated_device_request.h"
#include "platform/win/windows.h"

namespace velmo::cli {
namespace {

// Connects a command to the process it runs in: standard streams, steady clock, signals and the
// host's socket. The signal handler and interrupted() share one flag, which stays set once raised,
// so a command that polls it sees the stop however late it looks. The host's location is worked
// out from the runtime directory at each call.
volatile std::sig_atomic_t stopAsked = 0;

// A signal handler may do very little safely; storing to a volatile sig_atomic_t is allowed, and
// the command's own thread does the rest.
void askToStop(int) { stopAsked = 1; }

}  // namespace

std::ostream& TerminalEnvironment::out() { return std::cout; }
std::ostream& TerminalEnvironment::err() { return std::cerr; }
bool TerminalEnvironment::errIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

uint64_t TerminalEnvironment::nowMs() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
    // so only differences between two readings mean anything.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TerminalEnvironment::sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string TerminalEnvironment::hostLocation() {
    return "looked for its socket at " + ipc::socketPathIn(ipc::runtimeDir());
}

std::string TerminalEnvironment::hostUnreachable(uint32_t lastError) {
    const std::string dir = ipc::runtimeDir();
    // The host said it was busy; asking again would only be refused again.
    if (lastError == ERROR_BUSY) return ipc::describe({ipc::HostReach::Busy, 0}, dir);
    // For other errors the host is probed afresh, so the text describes its state now, not the
    // error code passed in.
    return ipc::describe(ipc::reachHost(dir), dir);
}

bool TerminalEnvironment::askSimulatedDevice(bool plug, const std::string& variant, std::string& line) {
    const ipc::SimulatedDeviceAction action =
        plug ? ipc::SimulatedDeviceAction::Plug : ipc::SimulatedDeviceAction::Unplug;
    // Plugging waits for the driver's start, which may take a while on a busy machine.
    const NTSTATUS status = ipc::askSimulatedDevice(ipc::socketPathIn(ipc::runtimeDir()), action, variant, 30000, line);
    return NT_SUCCESS(status);
}

void TerminalEnvironment::catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    // The reset applies to each signal separately: after a first SIGINT, a second one ends the
    // process, but a first SIGTERM still only sets the flag.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool TerminalEnvironment::interrupted() { return stopAsked != 0; }

}  // namespace velmo::cli
