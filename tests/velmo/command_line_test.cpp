// The pure parts of velmo: the argument parser, the value forms each command
// accepts, the progress line, the DFU names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/velmo/command_line.h"
#include "tools/velmo/dfu_names.h"
#include "tools/velmo/progress_bar.h"
#include "tools/velmo/value_commands.h"

namespace velmo::cli {
namespace {

// One table for every command: the value commands, dfu, and play and record
// with their options, so a change to the parser is checked against all of them.
struct ParseCase {
    // The table fills these members by position, so a new one belongs at the end; inserted
    // earlier, it would shift the values of the existing rows.
    std::vector<std::string_view> args{};
    std::optional<Verb> verb{};  // empty: an error
    bool json = false;
    // Empty means that the parser must report no argument at all, as for "rate" given without a
    // value.
    std::optional<std::string> argument{};
    // A part of the expected message, looked at only in rows without a verb. Rows that go on to
    // name options pass "" here to reach the later members.
    const char* errorContains = "";
    // The options are compared as the text that was typed. The parser does not judge them, which
    // is why "-1" seconds is a successful parse.
    std::optional<std::string> seconds{};
    std::optional<std::string> rate{};
    std::optional<std::string> bits{};
};

// The first rows must parse and the later ones must fail. Both spellings of an option, "--seconds
// 5" and "--seconds=2.5", are covered, as are options placed before the file name. A row leaves
// out trailing members that keep their defaults.
const ParseCase kParseCases[] = {
    {{"status"}, Verb::Status},
    {{"status", "--json"}, Verb::Status, true},
    {{"--json", "settings"}, Verb::Settings, true},
    {{"rate"}, Verb::Rate},
    {{"rate", "96000"}, Verb::Rate, false, "96000"},
    {{"volume", "-12"}, Verb::Volume, false, "-12"},  // a level, not an option
    {{"mute", "on"}, Verb::Mute, false, "on"},
    {{"fixed-rate", "off"}, Verb::FixedRate, false, "off"},
    {{"save"}, Verb::Save},
    {{"dfu", "state"}, Verb::DfuState},
    {{"dfu", "status"}, Verb::DfuStatus},
    {{"dfu", "upload", "out.bin"}, Verb::DfuUpload, false, "out.bin"},
    {{"dfu", "download", "in.bin"}, Verb::DfuDownload, false, "in.bin"},
    {{"--help"}, Verb::Help},
    {{"rate", "-h"}, Verb::Help},
    {{"play", "a.wav"}, Verb::Play, false, "a.wav"},
    {{"record", "b.flac", "--seconds", "5"}, Verb::Record, false, "b.flac", "", "5"},
    {{"record", "--seconds=2.5", "--rate", "96000", "--bits=16", "b.wav"},
     Verb::Record,
     false,
     "b.wav",
     "",
     "2.5",
     "96000",
     "16"},
    {{"record", "b.wav", "--seconds", "-1"},
     Verb::Record,
     false,
     "b.wav",
     "",
     "-1"},  // a value, checked by the command
    {{}, std::nullopt, false, std::nullopt, "no command"},
    {{"stats"}, std::nullopt, false, std::nullopt, "unknown command 'stats'"},
    {{"rate", "1", "2"}, std::nullopt, false, std::nullopt, "takes one HZ"},
    {{"save", "now"}, std::nullopt, false, std::nullopt, "takes no arguments"},
    {{"rate", "--json"}, std::nullopt, false, std::nullopt, "no --json"},
    {{"status", "--verbose"}, std::nullopt, false, std::nullopt, "unknown option '--verbose'"},
    {{"dfu"}, std::nullopt, false, std::nullopt, "needs a sub-command"},
    {{"dfu", "flash"}, std::nullopt, false, std::nullopt, "unknown sub-command 'dfu flash'"},
    {{"dfu", "upload"}, std::nullopt, false, std::nullopt, "needs FILE"},
    {{"record", "b.wav"}, std::nullopt, false, std::nullopt, "'record' needs --seconds N"},
    {{"record", "b.wav", "--seconds"}, std::nullopt, false, std::nullopt, "--seconds needs a value (N)"},
    {{"record", "b.wav", "--seconds", "1", "--seconds", "2"},
     std::nullopt,
     false,
     std::nullopt,
     "--seconds is given twice"},
    {{"play", "a.wav", "--rate", "48000"}, std::nullopt, false, std::nullopt, "'play' has no --rate option"},
    {{"status", "--seconds", "1"}, std::nullopt, false, std::nullopt, "'status' has no --seconds option"},
    {{"play"}, std::nullopt, false, std::nullopt, "'play' needs FILE"},
    {{"play", "a.wav", "b.wav"}, std::nullopt, false, std::nullopt, "takes one FILE"},
    {{"play", "a.wav", "--json"}, std::nullopt, false, std::nullopt, "no --json"},
    {{"record", "b.wav", "--secs", "1"}, std::nullopt, false, std::nullopt, "unknown option '--secs'"},
};

// Each row goes through the parser once. A failing row is checked for its message only, a
// successful one for every part of the command, including the parts that must be absent.
TEST(CommandLine, ParsesEachCommandAndNamesWhatIsWrong) {
    for (const ParseCase& c : kParseCases) {
        std::string joined;
        // The joined arguments go into the trace, since otherwise a failure in this loop would not
        // show which row it came from.
        for (std::string_view a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const Parsed parsed = parseCommandLine(c.args);
        // This must be an ASSERT: the lines below dereference the command, which is there only if
        // the parser accepted the row.
        ASSERT_EQ(parsed.command.has_value(), c.verb.has_value()) << parsed.error;
        if (!c.verb) {
            // Only a part of the message is compared, so the wording around it can change without
            // touching the table.
            EXPECT_NE(parsed.error.find(c.errorContains), std::string::npos) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.command->verb, *c.verb);
        EXPECT_EQ(parsed.command->json, c.json);
        EXPECT_EQ(parsed.command->argument, c.argument);
        // An option that was not given must come back empty, so the rows without options also
        // check that none is made up.
        EXPECT_EQ(parsed.command->option(Option::Seconds), c.seconds);
        EXPECT_EQ(parsed.command->option(Option::Rate), c.rate);
        EXPECT_EQ(parsed.command->option(Option::Bits), c.bits);
    }
}

TEST(CommandLine, UsageListsEveryCommand) {
    std::ostringstream usage;
    printUsage(usage);
    for (const char* command :
         {"status [--json]", "settings [--json]", "rate [HZ]", "latency [CODE]", "volume [DB]", "mute [on|off]",
          "fixed-rate [on|off]", "save", "dfu state", "dfu status", "dfu upload FILE", "dfu download FILE"})
        EXPECT_NE(usage.str().find("  " + std::string(command)), std::string::npos) << command;
}

// A text and what its parser must make of it; an empty value means that the text must be refused.
template <class T>
struct ValueCase {
    const char* text;
    std::optional<T> value;
};

// The refused texts fail in different ways: 32000 is a number but not in the table, "96k" has a
// trailing letter, "-44100" has a sign, and 4294967296 is 2^32, one more than 32 bits can hold.
TEST(ValueForms, RatesAreTheSixOfTheTableInHertz) {
    for (const ValueCase<uint32_t>& c : std::initializer_list<ValueCase<uint32_t>>{{"44100", 44100},
                                                                                   {"192000", 192000},
                                                                                   {"32000", {}},
                                                                                   {"96k", {}},
                                                                                   {"", {}},
                                                                                   {"-44100", {}},
                                                                                   {"4294967296", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseRate(c.text), c.value);
    }
}

// The codes form a list with gaps, not a range: 3 lies between two valid codes and is still
// refused.
TEST(ValueForms, LatencyCodesAreTheSixTheDriverKnows) {
    for (const ValueCase<uint32_t>& c : std::initializer_list<ValueCase<uint32_t>>{
             {"2", 2}, {"8", 8}, {"10", 10}, {"20", 20}, {"3", {}}, {"0", {}}, {"x", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseLatencyCode(c.text), c.value);
    }
}

// A level in dB, 0 or below, becomes the attenuation word.
TEST(ValueForms, LevelsAreZeroOrBelowAndBecomeAttenuation) {
    // The sign is dropped on the way, so "-12" and "-12dB" both give 12. The lower limit is tested
    // on both sides, with -127 accepted and -128 refused. A level above 0 is refused with or
    // without its plus sign, and so are fractions of a dB.
    for (const ValueCase<uint32_t>& c : std::initializer_list<ValueCase<uint32_t>>{{"0", 0},
                                                                                   {"-12", 12},
                                                                                   {"-12dB", 12},
                                                                                   {"-127", 127},
                                                                                   {"-128", {}},
                                                                                   {"12", {}},
                                                                                   {"-", {}},
                                                                                   {"-1.5", {}},
                                                                                   {"+3", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseLevel(c.text), c.value);
    }
}

// Only the two lower-case words count. The result is an optional, so "off" (false) stays distinct
// from a refused text (empty).
TEST(ValueForms, SwitchesAreOnOrOff) {
    EXPECT_EQ(parseSwitch("on"), true);
    EXPECT_EQ(parseSwitch("off"), false);
    EXPECT_EQ(parseSwitch("1"), std::nullopt);
    EXPECT_EQ(parseSwitch("ON"), std::nullopt);
}

// Every command that takes a form refuses a bad value with the same line,
// which quotes the value and says what the form is.
TEST(ValueForms, EachRefusalQuotesTheValueAndSaysWhatTheFormIs) {
    // The refusals are plain functions of the same shape, so one loop can call them all through a
    // pointer.
    struct Refusal {
        std::string (*refusal)(std::string_view);
        const char* text;
        std::string want;
    };
    // The whole line is compared, unlike the parser's messages, so any change of wording must be
    // made here too. The lists of valid rates and codes are spelled out in these texts and change
    // with the tables they describe.
    for (const Refusal& c : {
             Refusal{rateRefusal, "32000",
                     "'32000' is not a sampling rate: give one of 44100, 48000, 88200, 96000, 176400, 192000 (Hz)"},
             Refusal{latencyCodeRefusal, "5", "'5' is not a latency code: give one of 2, 4, 6, 8, 10, 20"},
             Refusal{levelRefusal, "12",
                     "'12' is not an output level: give the level in dB, 0 or below, e.g. -12 for 12 dB down (at most "
                     "-127)"},
             Refusal{switchRefusal, "yes", "'yes' is not on or off"},
             Refusal{secondsRefusal, "0",
                     "'0' is not a length: give the seconds to record, above 0 and at most 86400, e.g. 5 or 2.5"},
             Refusal{bitsRefusal, "20", "'20' is not a sample width: give 16, 24 or 32"},
         }) {
        EXPECT_EQ(c.refusal(c.text), c.want);
    }
}

// The bar has 30 cells, so 100 of 200 bytes fill 15 of them and show 50%. The percentage is padded
// to three places to keep the line from shifting as it grows. A total of 0 leaves no share to work
// out, so only the byte count is shown.
TEST(Progress, ShowsTheShareDoneAndTheBytes) {
    EXPECT_EQ(renderProgress("download", 0, 200), "download [------------------------------]   0%  0/200 bytes");
    EXPECT_EQ(renderProgress("download", 100, 200), "download [###############---------------]  50%  100/200 bytes");
    EXPECT_EQ(renderProgress("download", 200, 200), "download [##############################] 100%  200/200 bytes");
    EXPECT_EQ(renderProgress("upload", 4096, 0), "upload 4096 bytes");
}

// The second argument of the bar says whether the output is a terminal. The inner scopes matter:
// the bar also writes when it is destroyed, so the text is compared only after it is gone.
TEST(Progress, ALogGetsOneLineAndATerminalARedrawnOne) {
    std::ostringstream log;
    {
        ProgressBar bar(log, false, "download", 128);
        bar.update(64);
        bar.update(128);
        // After finish() the destructor must add nothing, and the updates before it must have
        // written nothing, or the log would hold more than one line.
        bar.finish();
    }
    EXPECT_EQ(log.str(), renderProgress("download", 128, 128) + "\n");

    std::ostringstream terminal;
    {
        // Here finish() is not called, as when a transfer fails half way. The destructor then
        // supplies the line end, so that an error message does not land on the bar's line.
        ProgressBar bar(terminal, true, "download", 128);
        bar.update(64);
    }  // abandoned: the line still ends
    // The first drawing, at 0 bytes, comes from creating the bar. Each drawing starts with a
    // carriage return, which makes it overwrite the one before.
    EXPECT_EQ(terminal.str(),
              "\r" + renderProgress("download", 0, 128) + "\r" + renderProgress("download", 64, 128) + "\n");
}

// Numbers without a name still give readable text, a state in decimal and a status in hexadecimal.
// State 10 is the last one with a name, so 11 checks the first number past the end.
TEST(DfuNames, AreThoseOfTheClass) {
    EXPECT_EQ(dfuStateName(2), "dfuIDLE");
    EXPECT_EQ(dfuStateName(10), "dfuERROR");
    EXPECT_EQ(dfuStateName(11), "state 11");
    EXPECT_EQ(dfuStatusName(0x0F), "errSTALLEDPKT");
    EXPECT_EQ(dfuStatusName(0x0A), "errFIRMWARE");
    EXPECT_EQ(dfuStatusName(0x42), "status 0x42");
}

}  // namespace
}  // namespace velmo::cli
