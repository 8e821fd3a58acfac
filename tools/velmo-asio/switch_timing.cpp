// Buffer-switch period statistics; see switch_timing.h.
#include "tools/velmo-asio/switch_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace velmo::asiohost {

namespace {

uint64_t missedIn(double period, double nominalNs) {
    const double periods = std::round(period / nominalNs);
    return periods >= 2 ? uint64_t(periods) - 1 : 0;
}

}  // namespace

uint64_t missedSwitches(std::span<const int64_t> times, double nominalNs) {
    uint64_t missed = 0;
    if (nominalNs <= 0) return 0;
    for (size_t i = 1; i < times.size(); ++i) missed += missedIn(double(times[i] - times[i - 1]), nominalNs);
    return missed;
}

SwitchTiming summarizeSwitches(std::span<const int64_t> times, double nominalNs) {
    SwitchTiming timing;
    timing.nominalNs = nominalNs;
    if (times.size() < 2 || nominalNs <= 0) return timing;
    std::vector<double> errors;
    errors.reserve(times.size() - 1);
    for (size_t i = 1; i < times.size(); ++i) {
        const double period = double(times[i] - times[i - 1]);
        timing.missed += missedIn(period, nominalNs);
        errors.push_back(std::fabs(period - nominalNs));
    }
    std::sort(errors.begin(), errors.end());
    const auto rank = [&](double fraction) {
        // Nearest rank: the smallest error that at least `fraction` of the periods do not exceed.
        const size_t index = size_t(std::ceil(fraction * double(errors.size())));
        return errors[std::clamp<size_t>(index, 1, errors.size()) - 1];
    };
    timing.periods = errors.size();
    timing.medianErrorNs = rank(0.5);
    timing.p99ErrorNs = rank(0.99);
    timing.maxErrorNs = errors.back();
    return timing;
}

std::string describe(const SwitchTiming& timing) {
    char text[256];
    const double us = 1e-3;
    std::snprintf(text, sizeof text,
                  "period %.1f us over %llu switches: error median %.1f us, 99th percentile %.1f us (%.1f %%), "
                  "max %.1f us; ",
                  timing.nominalNs * us, static_cast<unsigned long long>(timing.periods), timing.medianErrorNs * us,
                  timing.p99ErrorNs * us, timing.nominalNs > 0 ? 100.0 * timing.p99ErrorNs / timing.nominalNs : 0.0,
                  timing.maxErrorNs * us);
    std::string line = text;
    if (timing.missed == 0)
        line += "no missed switch";
    else
        line += std::to_string(timing.missed) + (timing.missed == 1 ? " missed switch" : " missed switches");
    return line;
}

}  // namespace velmo::asiohost
