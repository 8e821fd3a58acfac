// The device's counters over a stream; see device_counters.h.
#include "tools/velmo/device_counters.h"

#include <vector>

#include "tools/velmo/status_print.h"

namespace velmo::cli {

namespace {

// Reads three fault counters out of the device's status words, subtracts an earlier reading from a
// later one and words the difference as a single warning. Nothing is kept between calls: the
// caller holds the first reading and passes both to countedBetween, whose result goes to
// countersWarning. Only readCounters talks to the device; the rest works on plain values. As an
// example of the subtraction, 5 then 12 counts 7, while 12 then 3 counts 3.
uint32_t since(uint32_t before, uint32_t after) { return after >= before ? after - before : after; }

std::string countText(uint32_t count, const char* name) {
    std::string text = std::to_string(count) + " " + name;
    // "1 playback underrun", "1 packet out of step"
    if (count == 1) {
        // This name carries its plural inside, so the search finds the 's' before " out of step"
        // and erases that one character. Other names lose a final 's'.
        if (const size_t plural = text.find("s out of step"); plural != std::string::npos)
            text.erase(plural, 1);
        else if (text.back() == 's')
            text.pop_back();
    }
    return text;
}

}  // namespace

DeviceCounters countersOf(const DeviceStatusBlock& block) {
    const auto word = [&](StatusWord w) { return block.statusWords[size_t(w)]; };
    return {word(StatusWord::PlaybackUnderruns), word(StatusWord::CaptureOverruns), word(StatusWord::StreamFaults)};
}

std::optional<DeviceCounters> readCounters(CDeviceInterface& device) {
    DeviceStatusBlock block{};
    if (!device.GetStatus(&block)) return std::nullopt;
    return countersOf(block);
}

DeviceCounters countedBetween(const DeviceCounters& before, const DeviceCounters& after) {
    return {since(before.underruns, after.underruns), since(before.overruns, after.overruns),
            since(before.outOfStep, after.outOfStep)};
}

std::string countersWarning(const char* command, const char* during, const DeviceCounters& counted) {
    if (!counted.any()) return "";
    std::vector<std::string> parts;
    const auto name = [](StatusWord w) { return kStatusWordNames[size_t(w)].text; };
    if (counted.underruns) parts.push_back(countText(counted.underruns, name(StatusWord::PlaybackUnderruns)));
    if (counted.overruns) parts.push_back(countText(counted.overruns, name(StatusWord::CaptureOverruns)));
    if (counted.outOfStep) parts.push_back(countText(counted.outOfStep, name(StatusWord::StreamFaults)));
    std::string list;
    // Three parts join as "a, b and c" and two as "a and b": the last part gets " and " unless it
    // is also the first.
    for (size_t i = 0; i < parts.size(); ++i) list += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];

    // Underruns and overruns share one cause in the text, so either or both give the deadline
    // wording; packets out of step add theirs or stand alone.
    const bool late = counted.underruns || counted.overruns;
    const std::string why = late && counted.outOfStep ? "the host missed the device's deadlines and sent packets "
                                                        "it could not take whole"
                            : late                    ? "the host missed the device's deadlines"
                                                      : "the host sent packets the device could not take whole";
    return std::string("velmo: ") + command + ": warning: the device counted " + list + " while " + during + ": " +
           why + ", so audio may have been lost on the way";
}

}  // namespace velmo::cli
