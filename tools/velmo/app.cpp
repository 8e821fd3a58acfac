// Dispatch from the parsed command to the code that runs it; see app.h.
#include "tools/velmo/app.h"

#include "tools/velmo/audio_commands.h"
#include "tools/velmo/command_line.h"
#include "tools/velmo/dfu_commands.h"
#include "tools/velmo/midi/midi_commands.h"
#include "tools/velmo/session.h"
#include "tools/velmo/sim_commands.h"
#include "tools/velmo/status_print.h"
#include "tools/velmo/value_commands.h"

namespace velmo::cli {

// Parses the arguments once, then hands the whole Command to the function for its verb and returns
// that function's exit code unchanged. A parse failure ends with kExitUsage before any command
// function is called, and help is answered here with kExitOk. Option values are still text at this
// point: the parser has settled which options are present, and their forms are left to the command
// that uses them.
int run(std::span<const std::string_view> args, Environment& env) {
    const Parsed parsed = parseCommandLine(args);
    if (!parsed.command) return fail(env, kExitUsage, parsed.error + " (see 'velmo --help')");
    const Command& command = *parsed.command;
    switch (command.verb) {
        case Verb::Help: printUsage(env.out()); return kExitOk;
        case Verb::Status: return runStatus(env, command);
        case Verb::Settings: return runSettings(env, command);
        case Verb::Rate: return runRate(env, command);
        case Verb::Latency: return runLatency(env, command);
        case Verb::Volume: return runVolume(env, command);
        case Verb::Mute: return runMute(env, command);
        case Verb::FixedRate: return runFixedRate(env, command);
        case Verb::Save: return runSave(env, command);
        case Verb::DfuState: return runDfuState(env, command);
        case Verb::DfuStatus: return runDfuStatus(env, command);
        case Verb::DfuUpload: return runDfuUpload(env, command);
        case Verb::DfuDownload: return runDfuDownload(env, command);
        case Verb::Play: return runPlay(env, command);
        case Verb::Record: return runRecord(env, command);
        case Verb::SimUnplug: return runSimUnplug(env, command);
        case Verb::SimPlug: return runSimPlug(env, command);
        case Verb::MidiPorts: return midi::runPorts(env, command);
        case Verb::MidiSend: return midi::runSend(env, command);
        case Verb::MidiPlay: return midi::runPlay(env, command);
        case Verb::MidiRecord: return midi::runRecord(env, command);
        case Verb::MidiMonitor: return midi::runMonitor(env, command);
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a Verb added without a case. This return covers a value that matches no case.
    return fail(env, kExitUsage, "unknown command");
}

}  // namespace velmo::cli
