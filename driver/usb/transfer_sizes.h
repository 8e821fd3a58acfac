// The isochronous transfer sizes that follow from the adapter's half-buffer and
// rate: how many 125 us packets one device half-buffer lasts, the nominal
// playback packets that carry exactly one half-buffer over them in whole
// frames, and the fixed-size capture packets. Pure functions, so their table
// of cases is checked at compile time and in tests.
//
// No state, no allocation; callable anywhere.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

namespace velmo {

// Each transfer buffer holds 400 capture packets of 1024 bytes exactly.
inline constexpr ULONG kTransferBufferBytes = 409600;
// Transfers the engine keeps with the bus in each direction.
inline constexpr ULONG kTransfersPerSet = 3;
inline constexpr ULONG kTransferBufferCount = 2 * kTransfersPerSet;  // three playback, then three capture
inline constexpr ULONG kCaptureBytesPerPacket = 1024;
inline constexpr ULONG kMaxPacketsPerTransfer = kTransferBufferBytes / kCaptureBytesPerPacket;
inline constexpr ULONG kBytesPerSample = 4;
inline constexpr ULONG kPacketsPerMillisecond = 8;
inline constexpr ULONG kPacketsPerTenMilliseconds = 80;

struct TransferSizes {
    ULONG playbackTransferLength = 0;  // nominal: one whole half-buffer
    ULONG captureTransferLength = 0;
    // The smaller of the two nominal packet sizes (whole frames); the nominal
    // packets carry this or one frame more. Implicit feedback replaces them
    // while streaming.
    ULONG playbackBytesPerPacket = 0;
    ULONG captureBytesPerPacket = 0;
    ULONG playbackPackets = 0;
    ULONG capturePackets = 0;
    ULONG playbackFrames = 0;      // frames of one nominal playback transfer
    ULONG playbackFrameBytes = 0;  // bytes of one playback frame

    bool operator==(const TransferSizes&) const = default;
};

// Packets per transfer: the half-buffer's duration in 125 us packets, rounded
// down to whole milliseconds up to 10 ms and to whole 10 ms above. Inputs for
// which no transfer fits (no rate, a half shorter than a millisecond, more
// packets or bytes than a transfer buffer holds) give all sizes zero, and
// nothing can stream with them.
constexpr TransferSizes computeTransferSizes(ULONG frames, ULONG rate, ULONG playbackChannels) {
    const ULONG ratePer100 = rate / 100;
    if (ratePer100 == 0) {
        return {};
    }
    ULONG packets = ULONG(uint64_t(frames) * kPacketsPerTenMilliseconds / ratePer100);
    packets = packets > kPacketsPerTenMilliseconds ? packets / kPacketsPerTenMilliseconds * kPacketsPerTenMilliseconds
                                                   : packets / kPacketsPerMillisecond * kPacketsPerMillisecond;
    if (packets == 0 || packets > kMaxPacketsPerTransfer) {
        return {};
    }
    // A device counts a packet that is not whole frames as a fault and drops
    // the part frame, so the nominal packets carry whole frames: the
    // half-buffer's frames spread over the packets as evenly as they go.
    const uint64_t frameBytes = uint64_t(playbackChannels) * kBytesPerSample;
    const uint64_t transferBytes = frameBytes * frames;
    const uint64_t largestPacket = frameBytes * ((frames + packets - 1) / packets);
    if (frameBytes == 0 || transferBytes > kTransferBufferBytes || largestPacket > kCaptureBytesPerPacket) {
        return {};
    }
    TransferSizes sizes;
    sizes.playbackPackets = packets;
    sizes.playbackBytesPerPacket = ULONG(frameBytes * (frames / packets));
    sizes.playbackTransferLength = ULONG(transferBytes);
    sizes.playbackFrames = frames;
    sizes.playbackFrameBytes = ULONG(frameBytes);
    sizes.capturePackets = packets;
    sizes.captureBytesPerPacket = kCaptureBytesPerPacket;
    sizes.captureTransferLength = kCaptureBytesPerPacket * packets;
    return sizes;
}

// Bytes of nominal playback packet `packet` (0 .. playbackPackets - 1): the
// frames up to the end of this packet less those up to its start, so a
// transfer carries exactly playbackFrames and no two packets differ by more
// than one frame.
constexpr ULONG nominalPlaybackPacketBytes(const TransferSizes& sizes, ULONG packet) {
    if (sizes.playbackPackets == 0 || packet >= sizes.playbackPackets) {
        return 0;
    }
    const uint64_t frames = sizes.playbackFrames;
    const uint64_t packets = sizes.playbackPackets;
    const uint64_t before = frames * packet / packets;
    const uint64_t through = frames * (packet + 1) / packets;
    return ULONG((through - before) * sizes.playbackFrameBytes);
}

// The largest half-buffer the adapter uses, 2048 frames x rate factor 4, still fits.
static_assert(computeTransferSizes(8192, 192000, 2).playbackPackets == 320);
static_assert(computeTransferSizes(8192, 192000, 2).playbackTransferLength == 8192 * 8);
// 256 frames over 40 packets: 6 or 7 frames each, never 51 bytes.
static_assert(computeTransferSizes(256, 48000, 2).playbackBytesPerPacket == 48);
static_assert(nominalPlaybackPacketBytes(computeTransferSizes(256, 48000, 2), 2) == 56);

}  // namespace velmo
