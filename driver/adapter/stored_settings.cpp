// Range checks of a stored settings block; see stored_settings.h.
#include "driver/adapter/stored_settings.h"

#include "common/rates.h"

namespace velmo {

// Says whether a stored word is acceptable for its kind of range; ClampStoredSettings replaces the
// words that fail.
bool storedWordInRange(StoredWordRange range, uint32_t word) {
    switch (range) {
        case StoredWordRange::Switch: return word <= 1;
        case StoredWordRange::Attenuation: return word <= kMaxAttenuationDb;
        case StoredWordRange::Rate: return isSupportedRate(word);
        case StoredWordRange::LatencyCode:
            // Only an exact match with a listed code passes; a value between two codes fails.
            for (const LatencyCode& code : kLatencyCodes)
                if (code.code == word) return true;
            return false;
    }
    // A range value without a case counts as a failed check.
    return false;
}

// Corrects the block in place, word by word, and returns how many were replaced; offsets missing
// from kStoredWordChecks keep their stored value.
uint32_t ClampStoredSettings(DeviceSettingsBlock& block) {
    const DeviceSettingsBlock factory = factorySettings();
    uint32_t corrected = 0;
    for (const StoredWordCheck& check : kStoredWordChecks) {
        if (storedWordInRange(check.range, block.at(check.offset))) continue;
        block.set(check.offset, factory.at(check.offset));
        ++corrected;
    }
    return corrected;
}

}  // namespace velmo
