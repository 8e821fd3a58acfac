// The isochronous transfer sizes that follow from the adapter's half-buffer and
// rate: how many 125 us packets one device half-buffer lasts, the nominal
// playback packet size, and the fixed-size capture packets. A pure function,
// so its table of cases is checked at compile time and in tests.
//
// No state, no allocation; callable anywhere.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

namespace velmo {

// Each transfer buffer holds 400 capture packets of 1024 bytes exactly.
inline constexpr ULONG kTransferBufferBytes = 409600;
inline constexpr ULONG kTransferBufferCount = 6;  // three playback, then three capture
inline constexpr ULONG kCaptureBytesPerPacket = 1024;
inline constexpr ULONG kMaxPacketsPerTransfer = kTransferBufferBytes / kCaptureBytesPerPacket;
inline constexpr ULONG kBytesPerSample = 4;
inline constexpr ULONG kPacketsPerMillisecond = 8;
inline constexpr ULONG kPacketsPerTenMilliseconds = 80;

struct TransferSizes {
    ULONG playbackTransferLength = 0;  // nominal: bytes per packet x packets
    ULONG captureTransferLength = 0;
    ULONG playbackBytesPerPacket = 0;  // nominal; implicit feedback replaces it while streaming
    ULONG captureBytesPerPacket = 0;
    ULONG playbackPackets = 0;
    ULONG capturePackets = 0;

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
    const uint64_t bytesPerPacket = uint64_t(playbackChannels) * kBytesPerSample * frames / packets;
    if (bytesPerPacket * packets > kTransferBufferBytes) {
        return {};
    }
    TransferSizes sizes;
    sizes.playbackPackets = packets;
    sizes.playbackBytesPerPacket = ULONG(bytesPerPacket);
    sizes.playbackTransferLength = ULONG(bytesPerPacket) * packets;
    sizes.capturePackets = packets;
    sizes.captureBytesPerPacket = kCaptureBytesPerPacket;
    sizes.captureTransferLength = kCaptureBytesPerPacket * packets;
    return sizes;
}

// The largest half-buffer the adapter uses, 2048 frames x rate factor 4, still fits.
static_assert(computeTransferSizes(8192, 192000, 2).playbackPackets == 320);
static_assert(computeTransferSizes(256, 48000, 2).playbackBytesPerPacket == 51);

}  // namespace velmo
