// The byte-level form of USB descriptors: a writer that lays descriptors down
// from tables of little-endian fields (bLength always computed, never typed),
// and a walker that splits a buffer back into descriptors. The descriptor
// builder writes with it; malformations and tests walk with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace device {

// One little-endian field of `width` bytes.
struct Field {
    uint8_t width;
    uint32_t value;
};
constexpr Field u8(uint32_t v) { return {1, v}; }
constexpr Field u16(uint32_t v) { return {2, v}; }
constexpr Field u32(uint32_t v) { return {4, v}; }

class DescriptorWriter {
public:
    // Appends bLength, bDescriptorType and the fields; returns the descriptor's offset.
    size_t add(uint8_t type, std::initializer_list<Field> fields);
    // Appends a descriptor whose body is raw bytes (string descriptors).
    size_t addRaw(uint8_t type, std::span<const uint8_t> body);

    void patchU8(size_t at, uint8_t value) { bytes_.at(at) = value; }
    void patchLe16(size_t at, uint16_t value);
    uint8_t at(size_t offset) const { return bytes_.at(offset); }

    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

struct DescriptorView {
    size_t offset;
    uint8_t length;
    uint8_t type;
};

// The descriptors in `bytes`, in order. Stops at the first one that cannot be
// a descriptor (bLength below 2 or past the end) and reports where.
struct DescriptorWalk {
    std::vector<DescriptorView> descriptors;
    bool complete = true;  // false: stopped early at `stoppedAt`
    size_t stoppedAt = 0;
};
DescriptorWalk walkDescriptors(std::span<const uint8_t> bytes);

}  // namespace device
