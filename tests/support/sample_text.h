// Samples as text for failure messages: a mismatch shows as the words that
// differ, where a plain vector comparison shows only that they do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmo::testing {

// "0000007F FFFFFF81 ": each sample as eight hex digits and a space.
inline std::string hexSamples(const std::vector<int32_t>& samples) {
    std::string text;
    char word[12];
    for (int32_t sample : samples) {
        std::snprintf(word, sizeof word, "%08X ", unsigned(sample));
        text += word;
    }
    return text;
}

}  // namespace velmo::testing
