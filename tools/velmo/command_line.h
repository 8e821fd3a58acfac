// The command line of velmo: the table of commands, the parser that turns
// argv into one Command, and the usage text made from the same table.
//
// Pure: no device, no output except into the stream usage() is given.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::cli {

enum class Verb {
    Help,
    Status,
    Settings,
    Rate,
    Latency,
    Volume,
    Mute,
    FixedRate,
    Save,
    DfuState,
    DfuStatus,
    DfuUpload,
    DfuDownload,
    Play,
    Record,
    MidiPorts,
    MidiSend,
    MidiPlay,
    MidiRecord,
    MidiMonitor,
};

// The options that take a value ("--seconds 5" or "--seconds=5"). Which
// command takes which is in the table of commands.
enum class Option {
    Seconds,
    Rate,
    Bits,
    Port,
};
inline constexpr size_t kOptionCount = 4;

struct Command {
    Verb verb = Verb::Help;
    bool json = false;
    std::optional<std::string> argument;  // the value to set, or the FILE
    std::vector<std::string> arguments;   // the words of a command that takes several (midi send's HEX...)
    std::array<std::optional<std::string>, kOptionCount> options{};  // as given, checked by the command

    const std::optional<std::string>& option(Option o) const { return options[static_cast<size_t>(o)]; }
};

struct Parsed {
    std::optional<Command> command;
    std::string error;  // why there is none
};

// `args` without the program name.
Parsed parseCommandLine(std::span<const std::string_view> args);
void printUsage(std::ostream& to);

}  // namespace velmo::cli
