// Descriptor writing and walking.
#include "device/descriptor_bytes.h"

#include <stdexcept>

namespace device {

// Serializes descriptors into one growing byte buffer and splits such a buffer back into
// descriptors. The add methods return the new descriptor's offset, which callers keep to patch
// counts and totals once later content is known. The walker trusts only bLength to find the next
// descriptor.
size_t DescriptorWriter::add(uint8_t type, std::initializer_list<Field> fields) {
    size_t length = 2;
    for (const Field& f : fields) {
        length += f.width;
    }
    // bLength is a single byte. Checking before the first append means a throw leaves the buffer
    // unchanged.
    if (length > 0xFF) {
        throw std::length_error("descriptor longer than 255 bytes");
    }
    const size_t offset = bytes_.size();
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.push_back(type);
    for (const Field& f : fields) {
        for (uint8_t i = 0; i < f.width; ++i) {
            bytes_.push_back(static_cast<uint8_t>(f.value >> (8 * i)));
        }
    }
    return offset;
}

size_t DescriptorWriter::addRaw(uint8_t type, std::span<const uint8_t> body) {
    if (body.size() + 2 > 0xFF) {
        throw std::length_error("descriptor longer than 255 bytes");
    }
    const size_t offset = bytes_.size();
    bytes_.push_back(static_cast<uint8_t>(body.size() + 2));
    bytes_.push_back(type);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return offset;
}

// at() makes an offset past the end throw instead of writing outside the buffer.
void DescriptorWriter::patchLe16(size_t at, uint16_t value) {
    bytes_.at(at) = static_cast<uint8_t>(value);
    bytes_.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

DescriptorWalk walkDescriptors(std::span<const uint8_t> bytes) {
    DescriptorWalk walk;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        // The size test comes first so that the type byte can be read. Refusing a bLength below 2
        // also guarantees progress, since 0 would loop forever.
        if (left < 2 || bytes[at] < 2 || bytes[at] > left) {
            walk.complete = false;
            walk.stoppedAt = at;
            break;
        }
        walk.descriptors.push_back({at, bytes[at], bytes[at + 1]});
        at += bytes[at];
    }
    return walk;
}

}  // namespace device
