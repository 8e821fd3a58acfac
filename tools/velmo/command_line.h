// The command line of velmo: the table of commands, the parser that turns
// argv into one Command, the usage text made from the same table, and the
// forms of the values commands take (a rate, a level, --seconds, ...), each
// with the one line that says why a text is not of its form.
//
// Pure: no device, no output except into the stream usage() is given.
#pragma once

#include <array>
#include <cstdint>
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
    SimUnplug,
    SimPlug,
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

// The value forms, each with its one convention: empty when `text` is not of
// the form, and then its ...Refusal is the reason, quoting `text`
// ("'32000' is not a sampling rate: give one of 44100, ... (Hz)").
std::optional<uint32_t> parseRate(std::string_view text);  // Hz, one of the six rates
std::string rateRefusal(std::string_view text);
std::optional<uint32_t> parseLatencyCode(std::string_view text);  // 2, 4, 6, 8, 10 or 20
std::string latencyCodeRefusal(std::string_view text);
// A level in dB, 0 or below ("-12" is 12 dB down); the attenuation word it becomes.
std::optional<uint32_t> parseLevel(std::string_view text);
std::string levelRefusal(std::string_view text);
std::optional<bool> parseSwitch(std::string_view text);  // "on" or "off"
std::string switchRefusal(std::string_view text);
std::optional<double> parseSeconds(std::string_view text);  // above 0, at most a day; "5", "2.5"
std::string secondsRefusal(std::string_view text);
std::optional<uint32_t> parseBits(std::string_view text);  // 16, 24 or 32
std::string bitsRefusal(std::string_view text);

// "44100, 48000, 88200, 96000, 176400, 192000"
std::string listOfRates();

inline constexpr double kMaxSeconds = 24 * 3600;

}  // namespace velmo::cli
