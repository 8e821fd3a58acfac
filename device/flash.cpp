// Image format, the factory image and the flash model.
#include "device/flash.h"

#include <array>
#include <stdexcept>

namespace device {

namespace {

// Entry i is what eight single-bit steps make of i, low bit first, so crc32 can take a whole byte
// per lookup. 0xEDB88320 is the bit-reflected CRC-32 polynomial, which is why the shifts go right.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes) {
    // Starting from all ones makes leading zero bytes count. With no input the final inversion
    // gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> makeFirmwareImage(std::span<const uint8_t> payload) {
    std::vector<uint8_t> image(payload.begin(), payload.end());
    const uint32_t crc = crc32(payload);
    for (int i = 0; i < 4; ++i) {
        // Low byte first, the order firmwareImageValid reads back: 0x12345678 is stored as 78 56
        // 34 12.
        image.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return image;
}

bool firmwareImageValid(std::span<const uint8_t> image) {
    if (image.size() < 4) {
        return false;
    }
    const size_t n = image.size() - 4;
    // Each byte is widened before its shift, since a promoted int shifted by 24 could reach the
    // sign bit.
    const uint32_t stored = static_cast<uint32_t>(image[n]) | (static_cast<uint32_t>(image[n + 1]) << 8) |
                            (static_cast<uint32_t>(image[n + 2]) << 16) | (static_cast<uint32_t>(image[n + 3]) << 24);
    return crc32(image.first(n)) == stored;
}

// `size` includes the four CRC bytes; anything below 4 still yields a 4-byte image with an empty
// payload.
std::vector<uint8_t> factoryImage(size_t size) {
    // Pseudo-random rather than a counting pattern, so a block read from the
    // wrong offset can never match by accident.
    std::vector<uint8_t> payload(size < 4 ? 0 : size - 4);
    // The fixed seed makes every call return the same bytes. It must not be zero, or the xorshift
    // would stay at zero.
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return makeFirmwareImage(payload);
}

Flash::Flash(size_t capacity, std::vector<uint8_t> factory, std::vector<uint8_t> image)
    : capacity_(capacity), factory_(std::move(factory)), image_(std::move(image)) {
    // Tests the members, because the parameters have already been moved from.
    if (factory_.size() > capacity_ || image_.size() > capacity_) {
        throw std::invalid_argument("firmware image larger than the flash");
    }
}

bool Flash::append(std::span<const uint8_t> block) {
    // staged_ never outgrows capacity_, so the subtraction cannot wrap, whereas adding the two
    // sizes could.
    if (block.size() > capacity_ - staged_.size()) {
        return false;
    }
    staged_.insert(staged_.end(), block.begin(), block.end());
    return true;
}

void Flash::commitStaged() {
    image_ = std::move(staged_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly before the next
    // download appends to it.
    staged_.clear();
    verified_ = false;
    ++commits_;
}

void Flash::erase() {
    image_.clear();
    verified_ = false;
}

void Flash::restoreFactory() {
    image_ = factory_;
    verified_ = false;
}

bool Flash::verify() {
    verified_ = firmwareImageValid(image_);
    return verified_;
}

}  // namespace device
