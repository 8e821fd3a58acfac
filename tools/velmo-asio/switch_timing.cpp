// Buffer-switch period statistics; see switch_timing.h.
#include "tools/velmo-asio/switch_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace velmo::asiohost {

namespace {

// The transfers that complete the device's halves are shorter than a half,
// so a switch comes up to one transfer after its half ended, and that
// lateness runs through a pattern that repeats within this many switches at
// every latency code (at 48 kHz code 6: fourteen 5 ms gaps, then one of 10 ms).
constexpr size_t kPatternSwitches = 16;

}  // namespace

uint64_t missedSwitches(std::span<const int64_t> times, double nominalNs) {
    if (times.size() < 2 || nominalNs <= 0) return 0;
    // Switch k belongs to half k. The halves end on a fixed schedule, and a
    // switch never comes before its half ended: the earliest switch against
    // that schedule places it. Every switch after a missed one is a whole
    // half later against it, for good; a late wake is made up by the next.
    auto behind = [&](size_t k) { return double(times[k] - times[0]) - double(k) * nominalNs; };
    double origin = 0;
    for (size_t k = 0; k < times.size(); ++k) origin = std::min(origin, behind(k));
    const size_t from = times.size() > kPatternSwitches ? times.size() - kPatternSwitches : 0;
    double late = behind(from) - origin;
    for (size_t k = from; k < times.size(); ++k) late = std::min(late, behind(k) - origin);
    return uint64_t(std::llround(late / nominalNs));
}

uint64_t lateSwitches(std::span<const int64_t> times, std::span<const int64_t> ends, double nominalNs) {
    const size_t count = std::min(times.size(), ends.size());
    if (count < 2 || nominalNs <= 0) return 0;
    uint64_t late = 0;
    double place = 0;  // the earliest of (time of switch j - j periods) over j >= k, from the first switch
    for (size_t k = count; k-- > 0;) {
        const double at = double(k) * nominalNs;
        const double behind = double(times[k] - times[0]) - at;
        if (k + 1 == count || behind < place) place = behind;
        if (double(ends[k] - times[0]) - at - place > 1.5 * nominalNs) ++late;
    }
    return late;
}

SwitchTiming summarizeSwitches(std::span<const int64_t> times, double nominalNs) {
    SwitchTiming timing;
    timing.nominalNs = nominalNs;
    if (times.size() < 2 || nominalNs <= 0) return timing;
    std::vector<double> errors;
    errors.reserve(times.size() - 1);
    for (size_t i = 1; i < times.size(); ++i) {
        const double period = double(times[i] - times[i - 1]);
        errors.push_back(std::fabs(period - nominalNs));
    }
    std::sort(errors.begin(), errors.end());
    const auto rank = [&](double fraction) {
        // Nearest rank: the smallest error that at least `fraction` of the periods do not exceed.
        const size_t index = size_t(std::ceil(fraction * double(errors.size())));
        return errors[std::clamp<size_t>(index, 1, errors.size()) - 1];
    };
    timing.periods = errors.size();
    timing.missed = missedSwitches(times, nominalNs);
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
