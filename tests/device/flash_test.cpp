// The image format and the flash model: CRC, what checks and what does not,
// the factory image, and the staging area's bounds.
#include <gtest/gtest.h>

#include <string_view>

#include "device/flash.h"

namespace device {
namespace {

// Checks the image format from both sides: makeFirmwareImage() puts four check bytes on a payload,
// and firmwareImageValid() accepts the result and refuses damaged or too short input.
// factoryImage() is held to giving the same valid bytes for the same size. The last test takes
// Flash through its staging cycle of append, truncate and commit.
TEST(FirmwareImage, CrcAndValidity) {
    constexpr std::string_view kCheck = "123456789";
    const std::vector<uint8_t> check(kCheck.begin(), kCheck.end());
    EXPECT_EQ(crc32(check), 0xCBF43926u) << "the CRC-32 check value";

    const std::vector<uint8_t> image = makeFirmwareImage(check);
    ASSERT_EQ(image.size(), check.size() + 4);
    EXPECT_TRUE(firmwareImageValid(image));
    // One flipped bit in each of the 9 + 4 = 13 bytes, so damage to the check bytes counts as
    // well.
    for (size_t i = 0; i < image.size(); ++i) {
        std::vector<uint8_t> damaged = image;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(firmwareImageValid(damaged)) << "byte " << i;
    }
    EXPECT_FALSE(firmwareImageValid(std::vector<uint8_t>{}));
    EXPECT_FALSE(firmwareImageValid(std::vector<uint8_t>{0, 0, 0}));
}

TEST(FirmwareImage, FactoryImageIsDeterministicAndChecks) {
    const std::vector<uint8_t> a = factoryImage(8192);
    EXPECT_EQ(a.size(), 8192u);
    EXPECT_EQ(a, factoryImage(8192));
    EXPECT_TRUE(firmwareImageValid(a));
    // No block repeats another: a read from the wrong offset cannot pass.
    const std::vector<uint8_t> first(a.begin(), a.begin() + 64);
    for (size_t at = 64; at + 64 <= a.size(); at += 64) {
        EXPECT_NE(std::vector<uint8_t>(a.begin() + static_cast<std::ptrdiff_t>(at),
                                       a.begin() + static_cast<std::ptrdiff_t>(at + 64)),
                  first)
            << at;
    }
}

TEST(Flash, StagingStaysWithinCapacity) {
    Flash flash(100, factoryImage(40), factoryImage(40));
    const std::vector<uint8_t> block(64, 7);
    EXPECT_TRUE(flash.append(block));
    EXPECT_FALSE(flash.append(block)) << "128 bytes do not fit in 100";
    // Fits only if the refused block left nothing behind: 64 + 36 = 100, exactly the capacity.
    EXPECT_TRUE(flash.append(std::vector<uint8_t>(36, 8)));
    EXPECT_EQ(flash.staged().size(), 100u);
    flash.truncateStaged(64);
    flash.commitStaged();
    EXPECT_EQ(std::vector<uint8_t>(flash.image().begin(), flash.image().end()), block);
    EXPECT_TRUE(flash.staged().empty());
    // Committing does not check the image: 64 bytes of 7 went in without a matching CRC.
    EXPECT_FALSE(flash.verify());
    EXPECT_THROW(Flash(10, factoryImage(40), {}), std::invalid_argument);
}

}  // namespace
}  // namespace device
