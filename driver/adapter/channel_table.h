// The adapter's sample exchange records: the per-client ChannelRecord built
// from Channel views, the ChannelTable of all of them, and the layout of the
// device and wave pools the records (and the wave client's HalfBuffer records)
// point into.
//
// Plain data. The adapter lays the records out at Init (passive level); the
// engine reads and updates them at dispatch level under the buffer lock. Nothing
// here allocates, locks or calls out.
#pragma once

#include "common/device_control.h"
#include "driver/common/channel.h"
#include "driver/common/sample_format.h"
#include "platform/com/types.h"

namespace velmo {

// Indices of the table: directions and clients as common/device_control.h
// numbers them, then channels and halves.
inline constexpr ULONG kChannels = kDeviceChannels;  // 0 left, 1 right
inline constexpr ULONG kHalves = 2;

// Pools: four halves of 8196 interleaved stereo frames of 32-bit samples, in
// the order playback 0, playback 1, capture 0, capture 1. 8196 frames leave room
// for the largest half-buffer (8192 frames) so latency or rate changes never
// reallocate.
inline constexpr ULONG kPoolBytesPerSample = kDeviceBytesPerSample;
inline constexpr ULONG kPoolFramesPerHalf = 8196;
inline constexpr ULONG kPoolHalfBytes = kPoolBytesPerSample * kPoolFramesPerHalf * kChannels;
inline constexpr ULONG kPoolBytes = kPoolHalfBytes * kDirections * kHalves;
static_assert(kPoolHalfBytes == 65568 && kPoolBytes == 262272);

// Byte offset of half `half` of direction `direction` inside a pool.
constexpr ULONG poolHalfOffset(ULONG direction, ULONG half) { return (direction * kHalves + half) * kPoolHalfBytes; }

// One channel of one client in one direction.
struct ChannelRecord {
    Channel half[kHalves];     // where each half of this channel lies
    ULONG fillCount[kHalves];  // sources written into the half since its reset: 0 copies, more mixes
    ULONG active;              // non-zero: the channel takes part in the exchange
    ULONG currentHalf;         // the half the client reads or writes now
};

struct ChannelTable {
    ChannelRecord records[kDirections][kClients][kChannels];
};

}  // namespace velmo
