// Querying and printing the transfer transcript.
#include "device/transcript.h"

#include <algorithm>

namespace device {

const char* toString(usb::TransferResult result) {
    switch (result) {
        case usb::TransferResult::Ok: return "ok";
        case usb::TransferResult::Stall: return "stall";
        case usb::TransferResult::NoResponse: return "no-response";
    }
    // Reached only if the value is none of the three enumerators, for example after a cast.
    return "?";
}

std::string TransferRecord::toString() const {
    // The qualifier is needed: inside this member, plain toString would find the member itself,
    // which takes no argument.
    std::string s = describe(setup) + " -> " + device::toString(outcome.result);
    if (outcome.result == usb::TransferResult::Ok) {
        s += " " + std::to_string(outcome.length);
    }
    s += mode == Mode::UpdateOnly ? " [update]" : " [normal]";
    if (faulted) {
        s += " [fault]";
    }
    // Tested apart from the result, so a stalled transfer still shows any bytes its record holds.
    if (!data.empty()) {
        s += " : " + hex(data);
    }
    return s;
}

std::ostream& operator<<(std::ostream& os, const TransferRecord& record) { return os << record.toString(); }

// Returns copies in recorded order, so the result stays valid after clear() or further recording.
std::vector<TransferRecord> Transcript::filter(const RequestMatch& match) const {
    std::vector<TransferRecord> out;
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(out),
                 [&](const TransferRecord& r) { return match.matches(r.setup); });
    return out;
}

// Applies the same test as filter(), so it equals filter(match).size() without copying records.
size_t Transcript::count(const RequestMatch& match) const {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const TransferRecord& r) { return match.matches(r.setup); }));
}

std::string Transcript::toString() const {
    std::string s;
    for (const TransferRecord& r : records_) {
        s += r.toString();
        // Ends the last line too; an empty transcript gives an empty string.
        s += '\n';
    }
    return s;
}

}  // namespace device
