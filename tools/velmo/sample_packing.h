// Samples between the two forms velmo handles them in: 32-bit integers with
// the audio left-justified (bit 31 is the audio's top bit), as libsndfile
// reads and writes them and as the device carries them; and a stream's
// interleaved little-endian stereo bytes of 16, 24 or 32 bits, which keep the
// top bits of each sample. Mono becomes stereo by playing its one channel on
// both sides.
//
// Pure loops over the caller's buffers; they only resize the outputs given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmo::cli {

// `samples` holds whole frames of `channels` (1 or 2) samples; `stereo` gets
// the same frames with two samples each.
void toStereo(std::span<const int32_t> samples, uint32_t channels, std::vector<int32_t>& stereo);

// Interleaved samples to stream bytes of `bits` (16, 24 or 32) per sample.
void packSamples(std::span<const int32_t> samples, uint32_t bits, std::vector<uint8_t>& bytes);
// Stream bytes back to samples; a trailing partial sample is ignored.
void unpackSamples(std::span<const uint8_t> bytes, uint32_t bits, std::vector<int32_t>& samples);

}  // namespace velmo::cli
