// Parsing velmo's arguments against one table of commands; see command_line.h.
#include "tools/velmo/command_line.h"

#include <array>
#include <charconv>
#include <vector>

#include "common/device_control.h"
#include "common/rates.h"

namespace velmo::cli {

namespace {

// Turns the argument words into one Command in two passes: the first sorts them into options,
// --json and plain words, the second matches the plain words against kCommands and applies the
// matching row's rules. printUsage builds its command lines from the same rows, so a table entry
// drives both parsing and help. Option values stay text in the Command; the parse functions
// further down convert such text, and each has a Refusal partner that words the error. Parse
// errors come back in Parsed instead of being printed.
enum class Argument {
    None,      // the command takes nothing
    Optional,  // without it the command prints the value, with it sets it
    File,      // required
    Several,   // one or more
};

struct OptionInfo {
    Option option;
    std::string_view name;  // "--seconds"
    std::string_view valueName;
};

// The order of the rows sets the order in which checkOptions reports mistakes and printUsage lists
// options. Lookups go by name or by the option field, so the order has no effect on them. A new
// Option needs a row here and a higher kOptionCount, which also sizes Command::options.
constexpr std::array<OptionInfo, kOptionCount> kOptions = {{
    {Option::Seconds, "--seconds", "N"},
    {Option::Rate, "--rate", "HZ"},
    {Option::Bits, "--bits", "16|24|32"},
    {Option::Port, "--port", "N"},
}};

// One bit per option, so that a set of them fits in one word: Seconds is bit 0 and Port bit 3, so
// Seconds | Port is 1 | 8 = 9. The shift is defined only while the enumerators stay below 32.
constexpr uint32_t bit(Option o) { return 1u << static_cast<uint32_t>(o); }

// One row of the table. Bits in required must also be set in options: otherwise checkOptions would
// refuse the option when it is given and demand it when it is not.
struct CommandInfo {
    std::string_view first;
    std::string_view second;  // the sub-command word ("dfu state"), or empty
    Verb verb;
    Argument argument;
    std::string_view argumentName;
    bool json;  // takes --json
    std::string_view summary;
    uint32_t options = 0;   // bits of the options it takes
    uint32_t required = 0;  // bits of those it must have
};

// Rows are tried from the top and the first match wins. Rows that share a first word must all have
// a second one, because the parser reports a missing sub-command at the first of them it meets.
// The size is written out: a new row needs it raised, while a size too large would leave blank
// rows that show up in the usage text.
constexpr std::array<CommandInfo, 21> kCommands = {{
    {"status", "", Verb::Status, Argument::None, "", true,
     "rate, latency, frames per half-buffer, the device's status words, ids and release"},
    {"settings", "", Verb::Settings, Argument::None, "", true, "the 26 words of the settings block"},
    {"rate", "", Verb::Rate, Argument::Optional, "HZ", false,
     "the sampling rate in force; with HZ (44100 ... 192000) change it"},
    {"latency", "", Verb::Latency, Argument::Optional, "CODE", false,
     "the latency code in force; with CODE (2, 4, 6, 8, 10, 20) change it"},
    {"volume", "", Verb::Volume, Argument::Optional, "DB", false,
     "the output level in dB, both channels; with DB (0 down to -127) change it: -12 is 12 dB down"},
    {"mute", "", Verb::Mute, Argument::Optional, "on|off", false, "output mute, both channels"},
    {"fixed-rate", "", Verb::FixedRate, Argument::Optional, "on|off", false,
     "whether streams may change the rate (on: they may not)"},
    {"save", "", Verb::Save, Argument::None, "", false,
     "have the driver store the settings; it restores them when the device starts"},
    {"dfu", "state", Verb::DfuState, Argument::None, "", false, "the firmware-update state"},
    {"dfu", "status", Verb::DfuStatus, Argument::None, "", false, "the firmware-update status, state and poll timeout"},
    {"dfu", "upload", Verb::DfuUpload, Argument::File, "FILE", false, "read the device's firmware image into FILE"},
    {"dfu", "download", Verb::DfuDownload, Argument::File, "FILE", false,
     "write the firmware image in FILE to the device"},
    {"play", "", Verb::Play, Argument::File, "FILE", false,
     "play a WAV or FLAC file through the device, at the file's rate and width"},
    {"record", "", Verb::Record, Argument::File, "FILE", false,
     "record N seconds of capture into FILE (FLAC for .flac, else WAV); the rate in force, 24 bits",
     bit(Option::Seconds) | bit(Option::Rate) | bit(Option::Bits), bit(Option::Seconds)},
    {"sim", "unplug", Verb::SimUnplug, Argument::None, "", false,
     "pull the host's simulated device out, as a cable would"},
    {"sim", "plug", Verb::SimPlug, Argument::Optional, "VARIANT", false,
     "plug a simulated device in: VARIANT (velmowdm --help lists them), or the one the host started with"},
    {"midi", "ports", Verb::MidiPorts, Argument::None, "", false, "the device's MIDI ports"},
    {"midi", "send", Verb::MidiSend, Argument::Several, "HEX...", false,
     "send MIDI bytes given in hex (90 3C 64) out of a port, 0 unless given", bit(Option::Port)},
    {"midi", "play", Verb::MidiPlay, Argument::File, "FILE", false,
     "play a Standard MIDI File (type 0 or 1) out of a port, 0 unless given", bit(Option::Port)},
    {"midi", "record", Verb::MidiRecord, Argument::File, "FILE", false,
     "record what comes in at a port (the first unless given) into a Standard MIDI File, for N seconds "
     "or until Ctrl-C",
     bit(Option::Seconds) | bit(Option::Port)},
    {"midi", "monitor", Verb::MidiMonitor, Argument::None, "", false,
     "print each message that comes in, with its time, at a port or all of them, until Ctrl-C",
     bit(Option::Seconds) | bit(Option::Port)},
}};

bool isHelp(std::string_view word) { return word == "help" || word == "--help" || word == "-h"; }

// Matches the whole name, so abbreviations such as "--sec" are not found. The pointer refers to
// the constant table and stays valid for the whole run.
const OptionInfo* findOption(std::string_view name) {
    for (const OptionInfo& info : kOptions)
        if (info.name == name) return &info;
    return nullptr;
}

std::string commandName(const CommandInfo& info) {
    return info.second.empty() ? std::string(info.first) : std::string(info.first) + " " + std::string(info.second);
}

// The options given must be the command's, and its required ones present.
std::string checkOptions(const CommandInfo& info, const Command& command) {
    // Walks the table, not the command line, so with two mistakes the one reported is the first in
    // kOptions order, whatever order was typed.
    for (const OptionInfo& o : kOptions) {
        const bool given = command.option(o.option).has_value();
        // For record, options is 1 | 2 | 4 = 7. With --port given, 7 & 8 is 0 and the option is
        // refused.
        if (given && (info.options & bit(o.option)) == 0)
            return "'" + commandName(info) + "' has no " + std::string(o.name) + " option";
        if (!given && (info.required & bit(o.option)) != 0)
            return "'" + commandName(info) + "' needs " + std::string(o.name) + " " + std::string(o.valueName);
    }
    return "";
}

}  // namespace

// Options may stand before, between or after the command words, since they are collected before
// the command is known. A help word ends the parse at once, even after a command ("play help"),
// unless an earlier word was already an error or the word was consumed as an option's value.
Parsed parseCommandLine(std::span<const std::string_view> args) {
    Command given;
    std::vector<std::string_view> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const size_t equals = arg.find('=');
        // When there is no '=', equals is npos and substr(0, npos) is the whole word, so "--rate"
        // and "--rate=48000" both look up "--rate".
        const OptionInfo* option = arg.starts_with("--") ? findOption(arg.substr(0, equals)) : nullptr;
        // --json takes no value and is not in kOptions, so "--json=x" falls through to the unknown
        // option error.
        if (arg == "--json") {
            given.json = true;
        } else if (isHelp(arg)) {
            Command help;
            help.verb = Verb::Help;
            return {help, ""};
        } else if (option != nullptr) {
            std::optional<std::string>& value = given.options[static_cast<size_t>(option->option)];
            // Tests whether a value was stored, not whether it has text: "--rate=" stores an empty
            // string, and a second --rate after it is still a repeat.
            if (value) return {std::nullopt, std::string(option->name) + " is given twice"};
            if (equals != std::string_view::npos) {
                value = std::string(arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                // The next word is taken as it stands, even one that begins with '-', and the
                // increment keeps the loop from reading it again. "--seconds --json" therefore
                // stores "--json" as the length, which parseSeconds does not accept.
                value = std::string(args[++i]);
            } else {
                return {std::nullopt,
                        std::string(option->name) + " needs a value (" + std::string(option->valueName) + ")"};
            }
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            // "-12" is a value (a level in dB), "-x" an option we do not have.
            return {std::nullopt, "unknown option '" + std::string(arg) + "'"};
        } else {
            // A lone "-" and an empty argument also end up here as plain words, as does a negative
            // number.
            words.push_back(arg);
        }
    }
    if (words.empty()) return {std::nullopt, "no command given"};

    for (const CommandInfo& info : kCommands) {
        if (words[0] != info.first) continue;
        size_t used = 1;
        if (!info.second.empty()) {
            // It is enough to see one row of the group to know that a second word is needed, so
            // the rest of the table is not searched.
            if (words.size() < 2) return {std::nullopt, "'" + std::string(info.first) + "' needs a sub-command"};
            if (words[1] != info.second) continue;
            used = 2;
        }
        const std::string name = commandName(info);
        if (given.json && !info.json) return {std::nullopt, "'" + name + "' has no --json form"};
        const size_t left = words.size() - used;
        // Several allows whatever is left, so it can only fail for having too few. "rate 48000
        // 96000" has left = 2 and allowed = 1, and is refused with "takes one HZ argument".
        const size_t allowed = info.argument == Argument::None ? 0 : info.argument == Argument::Several ? left : 1;
        if (left > allowed)
            return {std::nullopt, "'" + name + "' takes " + (allowed ? "one " + std::string(info.argumentName) : "no") +
                                      " argument" + (allowed ? "" : "s")};
        if ((info.argument == Argument::File || info.argument == Argument::Several) && left == 0)
            return {std::nullopt, "'" + name + "' needs " + std::string(info.argumentName)};
        if (const std::string wrong = checkOptions(info, given); !wrong.empty()) return {std::nullopt, wrong};
        // The copy carries --json and the option texts over; verb still holds its default until
        // the next line sets it from the row.
        Command command = given;
        command.verb = info.verb;
        // Exactly one of the two fields is filled when there are words left. A File command gets
        // this far only with left == 1, so its function can dereference argument without testing
        // it; an Optional one must test it first.
        if (info.argument == Argument::Several)
            for (size_t w = used; w < words.size(); ++w) command.arguments.emplace_back(words[w]);
        else if (left == 1)
            command.argument = std::string(words[used]);
        return {command, ""};
    }
    const bool group = words[0] == "dfu" || words[0] == "midi";
    return {std::nullopt, group ? "unknown sub-command '" + std::string(words[0]) + " " +
                                      std::string(words.size() > 1 ? words[1] : "") + "'"
                                : "unknown command '" + std::string(words[0]) + "'"};
}

namespace {

// Accepts plain decimal digits only. For an unsigned type from_chars takes no sign and skips no
// blanks, so "+5", "-5" and " 5" fail. "48000Hz" fails because stop is not at the end, and
// 4294967296 because it does not fit in 32 bits. Leading zeros are accepted.
std::optional<uint32_t> parseNumber(std::string_view text) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Built from kLatencyCodes, so the refusal names whatever codes that table holds.
std::string listOfCodes() {
    std::string list;
    for (const LatencyCode& code : kLatencyCodes) list += (list.empty() ? "" : ", ") + std::to_string(code.code);
    return list;
}

}  // namespace

std::string listOfRates() {
    std::string list;
    for (uint32_t rate : kSampleRates) list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}

// The && keeps the optional from being dereferenced when the text was no number; a number that is
// not a supported rate gives the same empty result, and rateRefusal covers both.
std::optional<uint32_t> parseRate(std::string_view text) {
    const std::optional<uint32_t> rate = parseNumber(text);
    return rate && isSupportedRate(*rate) ? rate : std::nullopt;
}

std::string rateRefusal(std::string_view text) {
    return quoted(text) + " is not a sampling rate: give one of " + listOfRates() + " (Hz)";
}

std::optional<uint32_t> parseLatencyCode(std::string_view text) {
    const std::optional<uint32_t> code = parseNumber(text);
    return code && isLatencyCode(*code) ? code : std::nullopt;
}

std::string latencyCodeRefusal(std::string_view text) {
    return quoted(text) + " is not a latency code: give one of " + listOfCodes();
}

// Returns the attenuation, so the sign is turned round: "-12dB" loses its suffix, then its minus,
// and gives 12. "12" is refused because a level above 0 has no attenuation, and "-12 dB" in one
// argument is refused for the blank left after the suffix goes.
std::optional<uint32_t> parseLevel(std::string_view text) {
    // The length test leaves a bare "dB" whole; it is then refused for having no minus.
    if (text.size() > 2 && text.substr(text.size() - 2) == "dB") text.remove_suffix(2);
    // Zero is the one level accepted without a minus, and must be handled before the sign test
    // below.
    if (text == "0") return 0;
    if (text.empty() || text[0] != '-') return std::nullopt;
    const std::optional<uint32_t> down = parseNumber(text.substr(1));
    return down && *down <= velmo::kMaxAttenuationDb ? down : std::nullopt;
}

std::string levelRefusal(std::string_view text) {
    return quoted(text) +
           " is not an output level: give the level in dB, 0 or below, e.g. -12 for 12 dB down (at most -" +
           std::to_string(velmo::kMaxAttenuationDb) + ")";
}

std::optional<bool> parseSwitch(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

std::string switchRefusal(std::string_view text) { return quoted(text) + " is not on or off"; }

// The fixed format keeps exponents out: "1e3" stops at the 'e' and is refused, while "2.5" is read
// to its end.
std::optional<double> parseSeconds(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // Written as !(value > 0) so that NaN, for which every ordered comparison is false, is refused
    // along with zero and negatives. Infinity is caught by the upper bound.
    if (text.empty() || error != std::errc() || stop != end || !(value > 0) || value > kMaxSeconds) return std::nullopt;
    return value;
}

// The cast to int makes the limit read 86400; std::to_string of the double would add six decimals.
std::string secondsRefusal(std::string_view text) {
    return quoted(text) + " is not a length: give the seconds to record, above 0 and at most " +
           std::to_string(static_cast<int>(kMaxSeconds)) + ", e.g. 5 or 2.5";
}

// Compares text, not numbers, so "024" is refused although it has the value 24.
std::optional<uint32_t> parseBits(std::string_view text) {
    if (text == "16") return 16;
    if (text == "24") return 24;
    if (text == "32") return 32;
    return std::nullopt;
}

std::string bitsRefusal(std::string_view text) { return quoted(text) + " is not a sample width: give 16, 24 or 32"; }

// Each command line is put together from its row in the order of the parser's rules: name,
// argument, options, --json. Square brackets mark what may be left out, so record shows "--seconds
// N" bare and "[--rate HZ]" in brackets.
void printUsage(std::ostream& to) {
    to << "usage: velmo COMMAND [ARGUMENT] [OPTIONS] [--json]\n"
          "\n"
          "Reads and changes the state of the device through the velmowdm driver, plays\n"
          "and records through the system audio engine, and sends and receives MIDI through\n"
          "the device's MIDI ports.\n"
          "\n"
          "commands:\n";
    for (const CommandInfo& info : kCommands) {
        std::string line = "  " + commandName(info);
        if (info.argument == Argument::Optional) line += " [" + std::string(info.argumentName) + "]";
        if (info.argument == Argument::File || info.argument == Argument::Several)
            line += " " + std::string(info.argumentName);
        for (const OptionInfo& o : kOptions) {
            if ((info.options & bit(o.option)) == 0) continue;
            const std::string text = std::string(o.name) + " " + std::string(o.valueName);
            line += (info.required & bit(o.option)) != 0 ? " " + text : " [" + text + "]";
        }
        if (info.json) line += " [--json]";
        // Summaries start at column 30 when the left part is shorter than that: "  status
        // [--json]" has 17 characters and gets 13 blanks. A longer left part gets two blanks, so
        // it never runs into its summary.
        if (line.size() < 30)
            line.resize(30, ' ');
        else
            line += "  ";
        to << line << info.summary << "\n";
    }
    to << "\n"
          "A value given is checked before anything is sent, then the driver's state is read\n"
          "back: a change the driver keeps from happening is an error.\n"
          "play takes 16-, 24- and 32-bit integer samples, mono (played on both channels) or\n"
          "stereo; 8-bit and floating-point files are refused, as velmo does not convert samples.\n"
          "Ctrl-C stops play and record cleanly; record keeps what it has recorded. The midi\n"
          "commands take system-exclusive messages of any length; midi record keeps channel and\n"
          "system-exclusive messages, which is what a Standard MIDI File holds.\n"
          "\n"
          "exit status: 0 done; 1 the driver or the device refused, or a transfer failed;\n"
          "2 bad arguments or input, nothing sent; 3 the velmowdm host cannot be reached (none\n"
          "running, busy, or refused by permissions or by the host) or no device.\n"
          "VELMO_RUNTIME_DIR names the directory where the host publishes its socket.\n";
}

}  // namespace velmo::cli
