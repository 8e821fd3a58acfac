// The descriptor malformations.
#include "device/malformations.h"

#include "device/descriptor_bytes.h"

namespace device {

void applyMalformation(Malformation m, std::vector<uint8_t>& bytes) {
    if (m == Malformation::None || bytes.size() < 9) {
        return;
    }
    const DescriptorWalk walk = walkDescriptors(bytes);
    const auto& d = walk.descriptors;
    const auto setTotal = [&](size_t total) {
        bytes[2] = static_cast<uint8_t>(total);
        bytes[3] = static_cast<uint8_t>(total >> 8);
    };
    switch (m) {
        case Malformation::None: break;
        case Malformation::ZeroLengthInMiddle:
            // Never the header: a parser must get past it to meet the damage.
            if (d.size() >= 3) {
                bytes[d[d.size() / 2].offset] = 0;
            }
            break;
        case Malformation::LengthOverrunsTotal:
            // Room is left below 255 for every descriptor we build (at most 18 bytes).
            bytes[d.back().offset] = static_cast<uint8_t>(d.back().length + 32);
            break;
        case Malformation::TotalLengthTooLarge: setTotal(bytes.size() + 64); break;
        case Malformation::TotalLengthTooSmall: setTotal(7); break;
    }
}

}  // namespace device
