// The sample pools as the engine and the wave streams find them: four device
// halves and their channel records, the wave client's records and half-buffer
// records, which clients count as active, and what the clear operations zero.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_bench.h"

namespace adaptertest {
namespace {

// Checks where the sample pools lie by comparing the pointers the adapter hands out with offsets
// worked out from the half size. Both pools are ordered by direction and then by half, so half h
// of direction d starts (2d + h) * 65568 bytes after the first, and the device and wave channel
// records point into those same halves. The fixture's helpers ask the adapter for the pointer on
// each call, and the tests write through it, so filling and clearing act on the adapter's own
// memory.
constexpr ptrdiff_t kHalfBytes = 65568;  // 8196 stereo frames of 32-bit samples

class Pools : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bench.start(), STATUS_SUCCESS); }
    IAdapterCommon& adapter() { return *bench.adapter(); }
    PUCHAR deviceHalf(ULONG direction, ULONG half) {
        return static_cast<PUCHAR>(adapter().GetDeviceBuffer(direction, half));
    }
    PUCHAR waveHalf(ULONG direction, ULONG half) {
        return static_cast<PUCHAR>(adapter().GetClientBuffer(direction, half)->data);
    }
    // Scans the full capacity of a half, not just the 256 frames in use after start, so a clear
    // that stopped at the current frame count would be caught.
    static bool allZero(PUCHAR bytes) {
        for (ptrdiff_t i = 0; i < kHalfBytes; ++i)
            if (bytes[i]) return false;
        return true;
    }

    Bench bench;
};

TEST_F(Pools, DeviceHalvesFollowEachOtherPlaybackFirst) {
    PUCHAR first = deviceHalf(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(deviceHalf(0, 1) - first, kHalfBytes);
    EXPECT_EQ(deviceHalf(1, 0) - first, 2 * kHalfBytes);
    EXPECT_EQ(deviceHalf(1, 1) - first, 3 * kHalfBytes);
    // Direction and half each accept 0 and 1; 2 is the first value out of range and gives null
    // instead of an address past the pool.
    EXPECT_EQ(adapter().GetDeviceBuffer(2, 0), nullptr);
    EXPECT_EQ(adapter().GetDeviceBuffer(0, 2), nullptr);
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG half = 0; half < 2; ++half) EXPECT_TRUE(allZero(deviceHalf(direction, half)));
}

TEST_F(Pools, ChannelRecordsInterleaveLeftAndRightOverEachHalf) {
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE("direction " + std::to_string(direction) + " channel " + std::to_string(channel));
            const velmo::ChannelRecord* device = adapter().GetChannelRecord(direction, velmo::kDeviceClient, channel);
            const velmo::ChannelRecord* wave = adapter().GetChannelRecord(direction, velmo::kWaveClient, channel);
            const velmo::ChannelRecord* asio = adapter().GetChannelRecord(direction, velmo::kAsioClient, channel);
            EXPECT_EQ(device->active, 1u);
            EXPECT_EQ(wave->active, 0u);
            EXPECT_EQ(asio->active, 0u);
            // The ASIO records exist from the start but have no memory behind them yet, so their
            // sample pointer must be checked before use.
            EXPECT_EQ(asio->half[0].samples, nullptr);
            for (ULONG half = 0; half < 2; ++half) {
                // The channel adds 4 bytes, one 32-bit sample, and the stride of 2 steps over the
                // other channel's sample. Frame n of channel c is therefore at byte 8n + 4c of the
                // half: frame 3 of channel 1 is at byte 28.
                EXPECT_EQ(reinterpret_cast<PUCHAR>(device->half[half].samples),
                          deviceHalf(direction, half) + 4 * channel);
                EXPECT_EQ(device->half[half].stride, 2u);
                EXPECT_EQ(reinterpret_cast<PUCHAR>(wave->half[half].samples), waveHalf(direction, half) + 4 * channel);
                EXPECT_EQ(wave->half[half].stride, 2u);
            }
        }
    }
    // The valid ranges end at client 2 and channel 1; the next value of either gives null.
    EXPECT_EQ(adapter().GetChannelRecord(0, 3, 0), nullptr);
    EXPECT_EQ(adapter().GetChannelRecord(0, 0, 2), nullptr);
}

TEST_F(Pools, WaveHalfBuffersAreStereo32BitInAPoolOfTheirOwn) {
    PUCHAR first = waveHalf(0, 0);
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG half = 0; half < 2; ++half) {
            const velmo::HalfBuffer* buffer = adapter().GetClientBuffer(direction, half);
            // For direction 1, half 0 this is (1 * 2 + 0) * 65568 = 131136 bytes. The cast makes
            // the product signed, to match the pointer difference.
            EXPECT_EQ(waveHalf(direction, half) - first, ptrdiff_t(direction * 2 + half) * kHalfBytes);
            EXPECT_EQ(buffer->channels, 2u);
            EXPECT_EQ(buffer->bytesPerSample, 4u);
            // The frame count is what the starting rate and latency give, 44100 Hz and code 6, and
            // not the 8196 frames the memory has room for.
            EXPECT_EQ(buffer->frames, 256u);
        }
    }
    // Not overlapping the device pool.
    PUCHAR device = deviceHalf(0, 0);
    // Either pool may come first in memory. Each spans four halves, 262272 bytes, and must end at
    // or before the start of the other.
    EXPECT_TRUE(first >= device + 4 * kHalfBytes || first + 4 * kHalfBytes <= device);
}

TEST_F(Pools, OnlyWaveAndAsioRecordsMakeAClientActive) {
    EXPECT_EQ(adapter().AnyClientActive(), 0u) << "the device side is always active";
    for (ULONG client : {velmo::kWaveClient, velmo::kAsioClient}) {
        for (ULONG direction = 0; direction < 2; ++direction) {
            for (ULONG channel = 0; channel < 2; ++channel) {
                velmo::ChannelRecord* record = adapter().GetChannelRecord(direction, client, channel);
                // The returned pointer is the adapter's live record, so writing the flag here is
                // what AnyClientActive sees. It is put back to 0 below so that each pass proves
                // one record sufficient by itself.
                record->active = 1;
                EXPECT_EQ(adapter().AnyClientActive(), 1u) << client << "/" << direction << "/" << channel;
                record->active = 0;
            }
        }
    }
}

TEST_F(Pools, ClearingZeroesTheDevicePoolAndAllClearsTheWavePoolToo) {
    auto fill = [&] {
        for (ULONG direction = 0; direction < 2; ++direction) {
            for (ULONG half = 0; half < 2; ++half) {
                // The two pools get different non-zero patterns, so a half that survives a clear
                // can be told from a zeroed one and from the other pool.
                std::memset(deviceHalf(direction, half), 0xAB, kHalfBytes);
                std::memset(waveHalf(direction, half), 0xCD, kHalfBytes);
            }
        }
    };
    fill();
    adapter().ClearDeviceBuffers();
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG half = 0; half < 2; ++half) {
            EXPECT_TRUE(allZero(deviceHalf(direction, half)));
            // The last byte of each wave half still holding its pattern shows that the narrower
            // clear left this pool alone.
            EXPECT_EQ(waveHalf(direction, half)[kHalfBytes - 1], 0xCD);
        }
    }
    // Both pools are filled again because the device pool is already zero at this point, and
    // checking it after the second clear would otherwise prove nothing.
    fill();
    adapter().ClearAllBuffers();
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG half = 0; half < 2; ++half) {
            EXPECT_TRUE(allZero(deviceHalf(direction, half)));
            EXPECT_TRUE(allZero(waveHalf(direction, half)));
        }
    }
}

}  // namespace
}  // namespace adaptertest
