// Showing and changing single values; see value_commands.h.
#include "tools/velmo/value_commands.h"

#include <string>

#include "common/device_control.h"
#include "devclient/device_interface.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

// Shows or changes one driver value per command. An argument is parsed before the device is
// opened, so a bad one costs no device access; a change is then read back and compared before
// success is printed. Volume, mute and fixed-rate differ only in their BlockValue, parser and
// refusal text and share showOrChange. Rate is written through the settings block but checked
// against the device status, while latency has its own driver calls and touches the block only for
// the panel's copy.
std::string levelText(uint32_t attenuation) {
    return attenuation == 0 ? "0 dB" : "-" + std::to_string(attenuation) + " dB";
}

// One line for a pair of channels that usually agree.
template <class Format>
std::string pairText(uint32_t left, uint32_t right, Format format) {
    // Levels 6 and 6 print as "-6 dB", levels 0 and 6 as "0 dB left, -6 dB right".
    return left == right ? format(left) : format(left) + " left, " + format(right) + " right";
}

std::string onOff(uint32_t word) { return word != 0 ? "on" : "off"; }

// Reads the block, applies `change`, writes the whole block and reads it back.
template <class Change>
int changeSettings(Environment& env, CDeviceInterface& device, Change change, DeviceSettingsBlock& before,
                   DeviceSettingsBlock& after) {
    if (const int read = readSettings(env, device, before); read != kExitOk) return read;
    // The change is applied to a copy of the block just read, so the other words go back as they
    // were and `before` keeps the old values for the caller's message.
    DeviceSettingsBlock wanted = before;
    change(wanted);
    if (!device.SetSettings(&wanted)) return fail(env, kExitFailed, "the driver refused the new settings");
    // `after` comes from the driver and not from `wanted`, so callers can tell an accepted call
    // from a value that really took effect.
    if (const int read = readSettings(env, device, after); read != kExitOk) return read;
    return kExitOk;
}

// A value command whose words sit in the settings block: mute, volume, fixed-rate.
struct BlockValue {
    const char* label;       // "output mute"
    uint32_t first, second;  // word offsets; equal when there is one word
    std::string (*text)(uint32_t word);
};

// Serves both forms of a block command: without an argument it prints the value, with one it
// changes it. `parse` returns nothing for text it rejects, and `refusal` then words the usage
// error.
int showOrChange(Environment& env, const Command& command, const BlockValue& value,
                 std::optional<uint32_t> (*parse)(std::string_view), std::string (*refusal)(std::string_view)) {
    std::optional<uint32_t> wanted;
    if (command.argument) {
        wanted = parse(*command.argument);
        if (!wanted) return fail(env, kExitUsage, refusal(*command.argument));
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    auto describe = [&](const DeviceSettingsBlock& block) {
        // Equal offsets mean a single word, which is printed without left and right.
        return value.first == value.second ? value.text(block.at(value.first))
                                           : pairText(block.at(value.first), block.at(value.second), value.text);
    };
    if (!wanted) {
        DeviceSettingsBlock block{};
        if (const int read = readSettings(env, device, block); read != kExitOk) return read;
        env.out() << value.label << ": " << describe(block) << "\n";
        return kExitOk;
    }
    DeviceSettingsBlock before{}, after{};
    const int changed = changeSettings(
        env, device,
        [&](DeviceSettingsBlock& block) {
            // Both channels get the same value, so a change also evens out a pair that differed.
            // For a one-word value the second write repeats the first.
            block.set(value.first, *wanted);
            block.set(value.second, *wanted);
        },
        before, after);
    if (changed != kExitOk) return changed;
    // SetSettings can succeed while the driver keeps its old value, so both words are compared
    // with the request.
    if (after.at(value.first) != *wanted || after.at(value.second) != *wanted)
        return fail(env, kExitFailed, std::string("the driver kept ") + value.label + " at " + describe(after));
    // "Unchanged" is judged on the printed text. Setting level 6 on a pair at 0 and 6 prints "-6
    // dB (was 0 dB left, -6 dB right)".
    env.out() << value.label << ": " << describe(after)
              << (describe(before) == describe(after) ? " (unchanged)" : " (was " + describe(before) + ")") << "\n";
    return kExitOk;
}

std::optional<uint32_t> parseSwitchWord(std::string_view text) {
    const std::optional<bool> on = parseSwitch(text);
    // Tests whether a value is present, not what it is: "off" must become the word 0, while
    // unreadable text stays empty and is refused.
    return on ? std::optional<uint32_t>(*on ? 1 : 0) : std::nullopt;
}

std::string muteText(uint32_t word) { return onOff(word); }
std::string fixedRateText(uint32_t word) {
    // Only the word 1 counts as on, the same test rateRefused makes in stream_failures.cpp.
    return word == 1 ? "on (streams may not change the rate)" : "off (streams may change the rate)";
}

}  // namespace

int runRate(Environment& env, const Command& command) {
    std::optional<uint32_t> wanted;
    if (command.argument) {
        wanted = parseRate(*command.argument);
        if (!wanted) return fail(env, kExitUsage, rateRefusal(*command.argument));
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceStatusBlock before{};
    // Read even when a change was asked for, because the closing message names the rate the device
    // had before it.
    if (!device.GetStatus(&before)) return fail(env, kExitFailed, "the driver refused to report the rate");
    if (!wanted) {
        env.out() << "rate: " << before.rate << " Hz\n";
        return kExitOk;
    }
    DeviceSettingsBlock blockBefore{}, blockAfter{};
    const int changed = changeSettings(
        env, device, [&](DeviceSettingsBlock& block) { block.set(kRate, *wanted); }, blockBefore, blockAfter);
    if (changed != kExitOk) return changed;
    DeviceStatusBlock after{};
    if (!device.GetStatus(&after)) return fail(env, kExitFailed, "the driver refused to report the rate");
    // The check uses the rate in force from the status, not the kRate word just written, since the
    // block could hold the request while the device runs at another rate.
    if (after.rate != *wanted)
        return fail(env, kExitFailed,
                    "the driver kept " + std::to_string(after.rate) + " Hz: a stream or client holds the rate");
    env.out() << "rate: " << after.rate << " Hz"
              << (before.rate == after.rate ? std::string(" (unchanged)")
                                            : " (was " + std::to_string(before.rate) + " Hz)")
              << "\n";
    return kExitOk;
}

int runLatency(Environment& env, const Command& command) {
    std::optional<uint32_t> wanted;
    if (command.argument) {
        wanted = parseLatencyCode(*command.argument);
        if (!wanted) return fail(env, kExitUsage, latencyCodeRefusal(*command.argument));
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    ULONG before = 0;
    if (!device.GetLatencySetting(&before)) return fail(env, kExitFailed, "the driver refused to report the latency");
    auto describe = [&](ULONG code) -> std::string {
        ULONG frames = 0;
        DeviceStatusBlock status{};
        // If either read fails, the bare code is shown: the frame count and rate are extra detail
        // and not worth failing the command for.
        if (!device.GetBufferFrames(&frames) || !device.GetStatus(&status)) return std::to_string(code);
        return std::to_string(code) + " (" + std::to_string(frames) + " frames per half-buffer at " +
               std::to_string(status.rate) + " Hz)";
    };
    if (!wanted) {
        env.out() << "latency code: " << describe(before) << "\n";
        return kExitOk;
    }
    // Strict, as the control panel asks: refused while another client is active.
    if (!device.SetLatencySetting(*wanted, 1)) return fail(env, kExitFailed, "the driver refused the latency change");
    ULONG after = 0;
    if (!device.GetLatencySetting(&after)) return fail(env, kExitFailed, "the driver refused to report the latency");
    // A successful call is not taken as proof; the code read back must match before anything is
    // reported or copied.
    if (after != *wanted)
        return fail(env, kExitFailed,
                    "the driver kept latency code " + std::to_string(after) + ": a stream or client holds the device");
    // The control panel keeps its own copy of the code in the block; keep it in step.
    DeviceSettingsBlock blockBefore{}, blockAfter{};
    // Runs only after the driver has confirmed the new code, so a refused change leaves the
    // panel's copy alone.
    const int kept = changeSettings(
        env, device, [&](DeviceSettingsBlock& block) { block.set(kPanelLatency, *wanted); }, blockBefore, blockAfter);
    if (kept != kExitOk) return kept;
    // The old code is printed bare because describe() asks for the frame count in force now, which
    // belongs to the new code.
    env.out() << "latency code: " << describe(after)
              << (before == after ? std::string(" (unchanged)") : " (was " + std::to_string(before) + ")") << "\n";
    return kExitOk;
}

int runVolume(Environment& env, const Command& command) {
    // The words hold attenuation, so a larger number is quieter: 6 is shown as "-6 dB".
    static constexpr BlockValue kVolume{"output level", kAttenuationOut1, kAttenuationOut2, levelText};
    return showOrChange(env, command, kVolume, parseLevel, levelRefusal);
}

int runMute(Environment& env, const Command& command) {
    static constexpr BlockValue kMute{"output mute", kMuteOut1, kMuteOut2, muteText};
    return showOrChange(env, command, kMute, parseSwitchWord, switchRefusal);
}

int runFixedRate(Environment& env, const Command& command) {
    // The same offset twice marks a one-word value for showOrChange.
    static constexpr BlockValue kFixed{"fixed rate", kFixedRate, kFixedRate, fixedRateText};
    return showOrChange(env, command, kFixed, parseSwitchWord, switchRefusal);
}

int runSave(Environment& env, const Command&) {
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    if (!device.SaveSettings())
        return fail(env, kExitFailed,
                    "the settings were not saved: the driver could not store them in the registry of its state "
                    "directory");
    env.out() << "asked the driver to save the settings; it applies the saved ones when the device starts\n";
    return kExitOk;
}

}  // namespace velmo::cli
