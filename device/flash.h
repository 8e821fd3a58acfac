// The simulated flash: the firmware image the device boots, the staging area a
// download is written to, and the factory image it can be restored to. An
// image is a payload followed by its CRC-32 (little-endian); the loader boots
// only an image whose CRC holds. Dfu writes and reads it; the device commands
// erase, verify and restore it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace device {

uint32_t crc32(std::span<const uint8_t> bytes);
// Appends the CRC that makes `payload` a valid image.
std::vector<uint8_t> makeFirmwareImage(std::span<const uint8_t> payload);
bool firmwareImageValid(std::span<const uint8_t> image);
// The deterministic image the device leaves the factory with.
std::vector<uint8_t> factoryImage(size_t size);

class Flash {
public:
    // `image` must fit in `capacity`; so must `factory`.
    Flash(size_t capacity, std::vector<uint8_t> factory, std::vector<uint8_t> image);

    size_t capacity() const { return capacity_; }
    std::span<const uint8_t> image() const { return image_; }
    std::span<const uint8_t> staged() const { return staged_; }
    std::span<const uint8_t> factory() const { return factory_; }

    // Staging. append() refuses what would not fit.
    bool append(std::span<const uint8_t> block);
    void truncateStaged(size_t size) { staged_.resize(std::min(size, staged_.size())); }
    void discardStaged() { staged_.clear(); }
    // Makes the staged bytes the image and empties the staging area.
    void commitStaged();

    void erase();
    void restoreFactory();

    // Checks the image and remembers the answer (the "image valid" flag).
    bool verify();
    bool verified() const { return verified_; }
    bool isFactoryImage() const { return image_ == factory_; }

    uint32_t commits() const { return commits_; }

private:
    size_t capacity_;
    std::vector<uint8_t> factory_;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> staged_;
    bool verified_ = false;
    uint32_t commits_ = 0;
};

}  // namespace device
