// Packing and unpacking samples; see sample_packing.h.
#include "tools/velmo/sample_packing.h"

namespace velmo::cli {

// Converts left-justified 32-bit samples to and from little-endian stream bytes, and doubles mono
// into stereo. packSamples and unpackSamples use the same shifts, so a round trip restores each
// sample except for the low bits a narrower width drops.
void toStereo(std::span<const int32_t> samples, uint32_t channels, std::vector<int32_t>& stereo) {
    if (channels == 2) {
        stereo.assign(samples.begin(), samples.end());
        return;
    }
    stereo.resize(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
}

void packSamples(std::span<const int32_t> samples, uint32_t bits, std::vector<uint8_t>& bytes) {
    const uint32_t width = bits / 8;
    const uint32_t dropped = 4 - width;  // low bytes below the stream's width
    bytes.resize(samples.size() * width);
    uint8_t* out = bytes.data();
    for (const int32_t sample : samples) {
        const uint32_t value = static_cast<uint32_t>(sample);
        // At 24 bits width is 3 and dropped is 1, so 0x12345678 is shifted by 8, 16 and 24 and
        // leaves as 56 34 12.
        for (uint32_t b = 0; b < width; ++b) *out++ = static_cast<uint8_t>(value >> (8 * (b + dropped)));
    }
}

void unpackSamples(std::span<const uint8_t> bytes, uint32_t bits, std::vector<int32_t>& samples) {
    const uint32_t width = bits / 8;
    const uint32_t dropped = 4 - width;
    samples.resize(bytes.size() / width);
    const uint8_t* in = bytes.data();
    for (int32_t& sample : samples) {
        uint32_t value = 0;
        for (uint32_t b = 0; b < width; ++b) value |= uint32_t(*in++) << (8 * (b + dropped));
        // The stream's top byte has landed in bits 24 to 31, so this cast alone restores the sign.
        sample = static_cast<int32_t>(value);
    }
}

}  // namespace velmo::cli
