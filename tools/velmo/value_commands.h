// The commands that show one value and, given one, change it: rate, latency,
// volume, mute, fixed-rate; and save. A value is checked before anything is
// sent; after a change the driver's state is read back, because the driver
// refuses rate and latency changes silently.
//
// Settings-block words are changed the way the control panel changes them:
// read the block, change the words, write the whole block back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

// The argument forms, each with its one convention. Empty when not valid.
std::optional<uint32_t> parseRate(std::string_view text);         // Hz, one of the six rates
std::optional<uint32_t> parseLatencyCode(std::string_view text);  // 2, 4, 6, 8, 10 or 20
// A level in dB, 0 or below ("-12" is 12 dB down); the attenuation word it becomes.
std::optional<uint32_t> parseLevel(std::string_view text);
std::optional<bool> parseSwitch(std::string_view text);  // "on" or "off"
// "44100, 48000, 88200, 96000, 176400, 192000"
std::string listOfRates();

inline constexpr uint32_t kMaxAttenuationDb = 127;

int runRate(Environment& env, const Command& command);
int runLatency(Environment& env, const Command& command);
int runVolume(Environment& env, const Command& command);
int runMute(Environment& env, const Command& command);
int runFixedRate(Environment& env, const Command& command);
int runSave(Environment& env, const Command& command);

}  // namespace velmo::cli
