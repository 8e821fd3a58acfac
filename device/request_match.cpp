// Request matching and hex printing for faults and the transcript.
#include "device/request_match.h"

#include <cstdio>

namespace device {

namespace {

template <typename T>
bool fits(const std::optional<T>& want, T have) {
    // An empty `want` is the wildcard and short-circuits before the dereference.
    return !want || *want == have;
}

template <typename T>
std::string field(const std::optional<T>& v, int digits) {
    if (!v) {
        // One star per digit keeps the columns aligned: a wildcard wValue prints as ****.
        return std::string(static_cast<size_t>(digits), '*');
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%0*x", digits, static_cast<unsigned>(*v));
    return buf;
}

}  // namespace

// All four fields must agree, so a match with none set accepts every request. wLength is not
// compared.
bool RequestMatch::matches(const usb::SetupPacket& setup) const {
    return fits(bmRequestType, setup.bmRequestType) && fits(bRequest, setup.bRequest) && fits(wValue, setup.wValue) &&
           fits(wIndex, setup.wIndex);
}

std::string RequestMatch::toString() const {
    return field(bmRequestType, 2) + " " + field(bRequest, 2) + " " + field(wValue, 4) + " " + field(wIndex, 4);
}

std::string describe(const usb::SetupPacket& s) {
    char buf[32];
    // Prints 20 characters plus the terminator, well within the buffer.
    std::snprintf(buf, sizeof buf, "%02x %02x %04x %04x %04x", s.bmRequestType, s.bRequest, s.wValue, s.wIndex,
                  s.wLength);
    return buf;
}

std::string hex(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return "(none)";
    }
    std::string out;
    // Two digits and a separator per byte, one more than needed as the first has no separator.
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        char buf[4];
        // A space, two digits and the terminator fill buf exactly.
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace device
