// What a velmo command needs from the world besides the device: its two output
// streams, the time and a way to wait, where the host should be, and whether
// the user asked it to stop. main() gives the real ones (the terminal, the
// monotonic clock, the velmowdm host, Ctrl-C); tests give an in-process kernel
// and its manual clock.
//
// Called from the command's one thread. Never owns the device handle.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace velmo::cli {

// Exit codes of every command.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,       // the driver or the device refused, or a transfer failed
    kExitUsage = 2,        // bad arguments or input: nothing was sent
    kExitUnreachable = 3,  // the velmowdm host cannot be reached (none, busy, refused), or no device in it
};

class Environment {
public:
    virtual ~Environment() = default;

    virtual std::ostream& out() = 0;  // what a command reports
    virtual std::ostream& err() = 0;  // errors, notes and the progress bar
    // Whether err() is a terminal, so that the progress bar may redraw its line.
    virtual bool errIsTerminal() = 0;

    // Milliseconds on the clock the device runs on, and a wait on it.
    virtual uint64_t nowMs() = 0;
    virtual void sleepMs(uint32_t ms) = 0;

    // Where velmo looks for the velmowdm host, for the message when none runs.
    virtual std::string hostLocation() = 0;
    // Why the velmowdm host cannot be reached, in one line, or "" when it
    // answers (the device is then what is missing). `lastError` is what the
    // failed enumeration left. By default: no host unless an enumeration can
    // be made (the real environment tells permission, busy and refusal apart).
    virtual std::string hostUnreachable(uint32_t lastError);

    // Asks the host to unplug its simulated device, or to plug one in (an
    // empty variant: the one it started with). The host's own line, or an
    // empty line when the host could not be asked. By default there is no
    // host to ask.
    virtual bool askSimulatedDevice(bool plug, const std::string& variant, std::string& line);

    // From catchInterrupts() on, Ctrl-C asks the running command to stop
    // (interrupted() turns true) instead of ending the program; a command
    // that streams calls it so that it can end its stream and its file
    // cleanly. The other commands keep Ctrl-C's usual meaning.
    virtual void catchInterrupts() {}
    virtual bool interrupted() { return false; }
};

}  // namespace velmo::cli
