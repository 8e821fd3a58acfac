// The device's counters as a real-clock test reads them; see device_counters_probe.h.
#include "tests/velmo/device_counters_probe.h"

#include <regex>

namespace velmo::testing {

namespace {

// Takes the first place in the text where the quoted key is followed by a colon, one space and
// digits, at whatever nesting depth. The key goes into the pattern unescaped, so it must hold no
// regex metacharacters.
std::optional<uint64_t> jsonNumber(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": ([0-9]+)"))) return std::nullopt;
    return std::stoull(match[1].str());
}

}  // namespace

std::optional<DeviceCounters> readDeviceCounters(Velmo& velmo) {
    const RunResult r = velmo.run({"status", "--json"});
    if (r.code != 0) return std::nullopt;
    const auto u = jsonNumber(r.out, "playback_underruns");
    const auto o = jsonNumber(r.out, "capture_overruns");
    const auto s = jsonNumber(r.out, "packets_out_of_step");
    if (!u || !o || !s) return std::nullopt;
    return DeviceCounters{*u, *o, *s};
}

DeviceCounters between(const DeviceCounters& before, const DeviceCounters& after) {
    // The subtraction is unsigned, so `before` must be the earlier reading with no reset in
    // between: 5 then 2 would wrap to 2^64 - 3, not give -3.
    return {after.underruns - before.underruns, after.overruns - before.overruns, after.outOfStep - before.outOfStep};
}

DeviceCounters warnedCounters(const std::string& err) {
    DeviceCounters named;
    // The first two names are matched without their plural s, so "12 playback underruns" yields
    // "playback underrun" and the comparisons below need one spelling each.
    const std::regex count("([0-9]+) (playback underrun|capture overrun|packets? out of step)");
    const size_t at = err.find(": warning: the device counted ");
    if (at == std::string::npos) return named;
    // Without a closing newline, find gives npos and the length still reaches past the end, so
    // substr takes the rest.
    const std::string line = err.substr(at, err.find('\n', at) - at);
    for (auto it = std::sregex_iterator(line.begin(), line.end(), count); it != std::sregex_iterator(); ++it) {
        const uint64_t n = std::stoull((*it)[1].str());
        const std::string what = (*it)[2].str();
        (what == "playback underrun" ? named.underruns
         : what == "capture overrun" ? named.overruns
                                     : named.outOfStep) = n;
    }
    return named;
}

std::string describe(const DeviceCounters& c) {
    return std::to_string(c.underruns) + " underruns, " + std::to_string(c.overruns) + " overruns, " +
           std::to_string(c.outOfStep) + " packets out of step";
}

}  // namespace velmo::testing
