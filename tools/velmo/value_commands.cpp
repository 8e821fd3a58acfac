// Showing and changing single values; see value_commands.h.
#include "tools/velmo/value_commands.h"

#include <charconv>
#include <string>

#include "common/device_control.h"
#include "common/rates.h"
#include "devclient/device_interface.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

std::optional<uint32_t> parseNumber(std::string_view text) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::string listOfCodes() {
    std::string list;
    for (const LatencyCode& code : kLatencyCodes) list += (list.empty() ? "" : ", ") + std::to_string(code.code);
    return list;
}

std::string levelText(uint32_t attenuation) { return attenuation == 0 ? "0 dB" : "-" + std::to_string(attenuation) + " dB"; }

// One line for a pair of channels that usually agree.
template <class Format>
std::string pairText(uint32_t left, uint32_t right, Format format) {
    return left == right ? format(left) : format(left) + " left, " + format(right) + " right";
}

std::string onOff(uint32_t word) { return word != 0 ? "on" : "off"; }

// Reads the block, applies `change`, writes the whole block and reads it back.
template <class Change>
int changeSettings(Environment& env, CDeviceInterface& device, Change change, DeviceSettingsBlock& before,
                   DeviceSettingsBlock& after) {
    if (!device.GetSettings(&before)) return fail(env, kExitFailed, "the driver refused to report its settings");
    DeviceSettingsBlock wanted = before;
    change(wanted);
    if (!device.SetSettings(&wanted)) return fail(env, kExitFailed, "the driver refused the new settings");
    if (!device.GetSettings(&after)) return fail(env, kExitFailed, "the driver refused to report its settings");
    return kExitOk;
}

// A value command whose words sit in the settings block: mute, volume, fixed-rate.
struct BlockValue {
    const char* label;       // "output mute"
    uint32_t first, second;  // word offsets; equal when there is one word
    std::string (*text)(uint32_t word);
};

int showOrChange(Environment& env, const Command& command, const BlockValue& value,
                 std::optional<uint32_t> (*parse)(std::string_view), const std::string& badValue) {
    std::optional<uint32_t> wanted;
    if (command.argument) {
        wanted = parse(*command.argument);
        if (!wanted) return fail(env, kExitUsage, "'" + *command.argument + "' " + badValue);
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    auto describe = [&](const DeviceSettingsBlock& block) {
        return value.first == value.second ? value.text(block.at(value.first))
                                           : pairText(block.at(value.first), block.at(value.second), value.text);
    };
    if (!wanted) {
        DeviceSettingsBlock block{};
        if (!device.GetSettings(&block)) return fail(env, kExitFailed, "the driver refused to report its settings");
        env.out() << value.label << ": " << describe(block) << "\n";
        return kExitOk;
    }
    DeviceSettingsBlock before{}, after{};
    const int changed = changeSettings(
        env, device,
        [&](DeviceSettingsBlock& block) {
            block.set(value.first, *wanted);
            block.set(value.second, *wanted);
        },
        before, after);
    if (changed != kExitOk) return changed;
    if (after.at(value.first) != *wanted || after.at(value.second) != *wanted)
        return fail(env, kExitFailed, std::string("the driver kept ") + value.label + " at " + describe(after));
    env.out() << value.label << ": " << describe(after)
              << (describe(before) == describe(after) ? " (unchanged)" : " (was " + describe(before) + ")") << "\n";
    return kExitOk;
}

std::optional<uint32_t> parseSwitchWord(std::string_view text) {
    const std::optional<bool> on = parseSwitch(text);
    return on ? std::optional<uint32_t>(*on ? 1 : 0) : std::nullopt;
}

std::string muteText(uint32_t word) { return onOff(word); }
std::string fixedRateText(uint32_t word) {
    return word == 1 ? "on (streams may not change the rate)" : "off (streams may change the rate)";
}

}  // namespace

std::string listOfRates() {
    std::string list;
    for (uint32_t rate : kSampleRates) list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}

std::optional<uint32_t> parseRate(std::string_view text) {
    const std::optional<uint32_t> rate = parseNumber(text);
    return rate && isSupportedRate(*rate) ? rate : std::nullopt;
}

std::optional<uint32_t> parseLatencyCode(std::string_view text) {
    const std::optional<uint32_t> code = parseNumber(text);
    if (!code) return std::nullopt;
    for (const LatencyCode& entry : kLatencyCodes)
        if (entry.code == *code) return code;
    return std::nullopt;
}

std::optional<uint32_t> parseLevel(std::string_view text) {
    if (text.size() > 2 && text.substr(text.size() - 2) == "dB") text.remove_suffix(2);
    if (text == "0") return 0;
    if (text.empty() || text[0] != '-') return std::nullopt;
    const std::optional<uint32_t> down = parseNumber(text.substr(1));
    return down && *down <= kMaxAttenuationDb ? down : std::nullopt;
}

std::optional<bool> parseSwitch(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

int runRate(Environment& env, const Command& command) {
    std::optional<uint32_t> wanted;
    if (command.argument) {
        wanted = parseRate(*command.argument);
        if (!wanted)
            return fail(env, kExitUsage,
                        "'" + *command.argument + "' is not a sampling rate: give one of " + listOfRates() + " (Hz)");
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceStatusBlock before{};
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
        if (!wanted)
            return fail(env, kExitUsage, "'" + *command.argument + "' is not a latency code: give one of " +
                                             listOfCodes());
    }
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    ULONG before = 0;
    if (!device.GetLatencySetting(&before)) return fail(env, kExitFailed, "the driver refused to report the latency");
    auto describe = [&](ULONG code) -> std::string {
        ULONG frames = 0;
        DeviceStatusBlock status{};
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
    if (after != *wanted)
        return fail(env, kExitFailed,
                    "the driver kept latency code " + std::to_string(after) + ": a stream or client holds the device");
    // The control panel keeps its own copy of the code in the block; keep it in step.
    DeviceSettingsBlock blockBefore{}, blockAfter{};
    const int kept = changeSettings(
        env, device, [&](DeviceSettingsBlock& block) { block.set(kPanelLatency, *wanted); }, blockBefore, blockAfter);
    if (kept != kExitOk) return kept;
    env.out() << "latency code: " << describe(after)
              << (before == after ? std::string(" (unchanged)") : " (was " + std::to_string(before) + ")") << "\n";
    return kExitOk;
}

int runVolume(Environment& env, const Command& command) {
    static constexpr BlockValue kVolume{"output level", kAttenuationOut1, kAttenuationOut2, levelText};
    return showOrChange(env, command, kVolume, parseLevel,
                        "is not an output level: give the level in dB, 0 or below, e.g. -12 for 12 dB down (at most -" +
                            std::to_string(kMaxAttenuationDb) + ")");
}

int runMute(Environment& env, const Command& command) {
    static constexpr BlockValue kMute{"output mute", kMuteOut1, kMuteOut2, muteText};
    return showOrChange(env, command, kMute, parseSwitchWord, "is not on or off");
}

int runFixedRate(Environment& env, const Command& command) {
    static constexpr BlockValue kFixed{"fixed rate", kFixedRate, kFixedRate, fixedRateText};
    return showOrChange(env, command, kFixed, parseSwitchWord, "is not on or off");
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
