// Peaks and their levels; see peak_meter.h.
#include "tools/velmo/peak_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velmo::cli {

namespace {

constexpr double kFullScale = 2147483648.0;
constexpr int kBarMarks = 10;
constexpr double kBarFloorDb = -60.0;

// The most negative sample counts as full scale: its negation does not fit.
int32_t magnitude(int32_t sample) {
    return sample == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(sample);
}

double dbfs(int32_t peak) { return 20.0 * std::log10(static_cast<double>(peak) / kFullScale); }

}  // namespace

void PeakMeter::add(std::span<const int32_t> stereo) {
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        left_ = std::max(left_, magnitude(stereo[i]));
        right_ = std::max(right_, magnitude(stereo[i + 1]));
    }
}

std::string dbfsText(int32_t peak) {
    if (peak <= 0) return "-inf dBFS";
    // A full-scale 16- or 24-bit sample lies a hair under 0 dB: show it as 0.0, not -0.0.
    const double level = std::min(dbfs(peak), 0.0);
    char text[24];
    std::snprintf(text, sizeof text, "%.1f dBFS", level > -0.05 ? 0.0 : level);
    return text;
}

std::string meterBar(int32_t peak) {
    int marks = 0;
    if (peak > 0) {
        const double share = (dbfs(peak) - kBarFloorDb) / -kBarFloorDb;
        marks = std::clamp(static_cast<int>(std::lround(share * kBarMarks)), 0, kBarMarks);
    }
    return "[" + std::string(static_cast<size_t>(marks), '#') +
           std::string(static_cast<size_t>(kBarMarks - marks), '-') + "]";
}

}  // namespace velmo::cli
