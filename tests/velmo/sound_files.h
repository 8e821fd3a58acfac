// Sound files for the tests, made and read back with libsndfile, and test
// signals whose every sample survives the width they are stored at, so that
// what the device heard or the recording holds can be compared exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::testing {

struct Sound {
    int format = 0;  // libsndfile's SF_FORMAT_* word
    int rate = 0;
    int channels = 0;
    std::vector<int32_t> samples;  // interleaved, left-justified

    size_t frames() const { return channels == 0 ? 0 : samples.size() / size_t(channels); }
};

// Pseudo-random samples, different on each channel, that `bits` hold exactly.
std::vector<int32_t> testSignal(size_t frames, int channels, int bits, uint32_t seed = 1);

// False when libsndfile refuses the format.
bool writeSound(const std::string& path, const Sound& sound);
// An empty Sound (channels 0) when the file cannot be read.
Sound readSound(const std::string& path);

}  // namespace velmo::testing
