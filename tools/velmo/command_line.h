// The command line of velmo: the table of commands, the parser that turns
// argv into one Command, and the usage text made from the same table.
//
// Pure: no device, no output except into the stream usage() is given.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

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
};

struct Command {
    Verb verb = Verb::Help;
    bool json = false;
    std::optional<std::string> argument;  // the value to set, or the FILE
};

struct Parsed {
    std::optional<Command> command;
    std::string error;  // why there is none
};

// `args` without the program name.
Parsed parseCommandLine(std::span<const std::string_view> args);
void printUsage(std::ostream& to);

}  // namespace velmo::cli
