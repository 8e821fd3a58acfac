// Test sound files; see sound_files.h.
#include "tests/velmo/sound_files.h"

#include <sndfile.h>

namespace velmo::testing {

// Generates repeatable test samples and moves them to and from disk through libsndfile. testSignal
// steps one generator across the interleaved samples, so a seed gives the same signal each time
// and the channels differ. Samples sit at the top of 32 bits, as libsndfile's int calls expect, so
// a narrower file drops only zeros.
std::vector<int32_t> testSignal(size_t frames, int channels, int bits, uint32_t seed) {
    std::vector<int32_t> out(frames * size_t(channels));
    uint32_t state = seed * 2654435761u + 1;
    // For 24 bits this is 0xFFFFFF00. Widths from 32 up are handled apart, which avoids a negative
    // shift.
    const uint32_t keep = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    for (int32_t& sample : out) {
        state = state * 1664525u + 1013904223u;
        // Half scale at most: loud enough to see, far from clipping.
        sample = static_cast<int32_t>(state & keep) / 2;
        // Halving can set a bit below the width: at 16 bits 0x00030000 becomes 0x00018000, and
        // this brings it to 0x00010000.
        sample = static_cast<int32_t>(static_cast<uint32_t>(sample) & keep);
    }
    return out;
}

bool writeSound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(sound.frames());
    const bool whole = sf_writef_int(file, sound.samples.data(), frames) == frames;
    return sf_close(file) == 0 && whole;
}

Sound readSound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    Sound sound{info.format, info.samplerate, info.channels, {}};
    sound.samples.resize(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_int(file, sound.samples.data(), info.frames);
    sound.samples.resize(size_t(got > 0 ? got : 0) * size_t(info.channels));
    sf_close(file);
    return sound;
}

}  // namespace velmo::testing
