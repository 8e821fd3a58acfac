// The latencies getLatencies reports: what the driver's path from the host's
// buffers to the device's converters takes, worked out from the sizes the
// kernel driver streams with (its own transfer sizing, so the two never
// disagree) and the firmware's playback start, not measured at run time.
//
// Pure functions; no state, no allocation, callable from any thread.
#pragma once

#include <cstdint>

#include "common/usb_protocol.h"
#include "driver/usb/transfer_sizes.h"

namespace velmoasio {

struct PathLatency {
    uint32_t input = 0;   // a frame entering the device until the switch that hands it to the host
    uint32_t output = 0;  // the switch at which the host writes a frame until it leaves the device
};

// In frames, for F frames per half at `rate`. With P packets per transfer, a
// transfer lasts T = P x rate / 8000 frames, shorter than a half (P is F's
// duration rounded down to whole milliseconds); N transfers are in flight in
// each direction.
//
// Input: the half fills, and the transfer that completes it ends up to one
// transfer after the half's last frame came in: F + T. (A half that ends
// where a transfer ends is handed over up to T sooner; the round trip below
// holds either way, as the output takes what the input does not.)
//
// Round trip, output frame to input frame with the device's line looped
// back (the line's own delay not counted): (3 + N) x F + S.
//  - 3F in the host's count of frames: the engine takes the output of half A
//    as it fills input half A, so what the host writes at a switch is taken
//    two events later, and the queue carries it to the playback half after.
//  - N x T: each device half goes out in transfers queued behind the N - 1
//    others in flight.
//  - N x (F - T) + S in the firmware's FIFO, as the start left it: the first
//    N playback transfers carry a whole half each (no capture lengths to
//    follow yet) while the device plays T per transfer, and it began playing
//    S frames of its clock after the first packet, when the nominal packets
//    (F / P frames each, spread) had brought it to its prefill.
// The transfer length cancels out. Output is the round trip less the
// input: (2 + N) x F + S - T.
//
// This holds for a start in which both directions begin in the same
// microframe; a playback start later by some microframes adds them. Sizes
// for which no transfer fits (nothing streams) report the half both ways.
constexpr PathLatency ComputePathLatency(uint32_t frames, uint32_t rate) {
    const velmo::TransferSizes sizes = velmo::computeTransferSizes(frames, rate, 2);
    const uint64_t packets = sizes.playbackPackets;
    if (packets == 0 || frames == 0) return {frames, frames};
    // The device's clock runs rate / 8000 frames a packet (125 us), to the nearest frame.
    auto clockFrames = [rate](uint64_t count) { return (count * rate + 4000) / 8000; };
    const uint64_t transfer = clockFrames(packets);
    // The first n nominal packets carry floor(F x n / P) frames.
    const uint64_t prefill = velmo::playbackPrefillFrames(rate);
    const uint64_t start = clockFrames((prefill * packets + frames - 1) / frames);
    const uint64_t roundTrip = (3 + uint64_t(velmo::kTransfersPerSet)) * frames + start;
    const uint64_t input = frames + transfer;
    return {uint32_t(input), uint32_t(roundTrip - input)};
}

// At 48000 Hz, code 2: 64-frame halves, 8-packet (48-frame) transfers, and
// the 96-frame prefill reached after 12 nominal packets of 8 frames (72
// frames of the device's clock).
static_assert(ComputePathLatency(64, 48000).input == 64 + 48);
static_assert(ComputePathLatency(64, 48000).output == 5 * 64 + 72 - 48);

}  // namespace velmoasio
