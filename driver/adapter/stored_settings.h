// What a stored settings block ("Mixer0") may hold: each word that the
// adapter acts on has a range it can apply (a mute or switch is 0 or 1, an
// attenuation 0 to 127 dB, the rate one of the six, the panel's latency one
// of the latency codes); the words that are only stored may hold anything.
// A stored block comes from a file anyone with the user's rights can edit,
// so it is checked word by word before it is applied.
//
// Pure functions on a block; any level, no lock, never allocates.
#pragma once

#include <cstdint>

#include "common/device_control.h"

namespace velmo {

enum class StoredWordRange : uint8_t { Switch, Attenuation, Rate, LatencyCode };

struct StoredWordCheck {
    SettingsOffset offset;
    StoredWordRange range;
};

// The words the adapter acts on, and the range each must be in.
inline constexpr StoredWordCheck kStoredWordChecks[] = {
    {kMuteOut1, StoredWordRange::Switch},
    {kMuteOut2, StoredWordRange::Switch},
    {kAttenuationOut1, StoredWordRange::Attenuation},
    {kAttenuationOut2, StoredWordRange::Attenuation},
    {kMuteIn1, StoredWordRange::Switch},
    {kMuteIn2, StoredWordRange::Switch},
    {kAttenuationIn1, StoredWordRange::Attenuation},
    {kAttenuationIn2, StoredWordRange::Attenuation},
    {kRate, StoredWordRange::Rate},
    {kPanelLatency, StoredWordRange::LatencyCode},
    {kFixedRate, StoredWordRange::Switch},
    {kCaptureEnable, StoredWordRange::Switch},
    {kWaveLoopback, StoredWordRange::Switch},
    {kAsioLoopback, StoredWordRange::Switch},
};

// Attenuations are checked against kMaxAttenuationDb (common/device_control.h):
// the low byte goes out to a feature unit as a signed level, so anything
// above 127 would turn into a gain.
bool storedWordInRange(StoredWordRange range, uint32_t word);

// Gives every word out of its range its factory value; returns how many.
uint32_t ClampStoredSettings(DeviceSettingsBlock& block);

}  // namespace velmo
