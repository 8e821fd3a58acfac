// The device's analog side: the input converters that capture reads from
// (silence, a sine, a ramp, a file, or the device's own output looped back
// after the converters' delay) and the output converter that playback goes
// to, with what a test reads back - the most recent output frames, counts, a
// running checksum of the host's frames and a peak meter. The feature units'
// volume and mute act here, as on the hardware: what the output meter shows
// and what the line carries is the host's audio at the playback level; every
// input is taken at the capture level.
//
// Frames are numbered by the device's sample clock (one number per clock
// frame since boot); input and output share it, so a loopback delay is exact
// to the frame. Owned by AudioEndpoints, called with each microframe's frames
// from the microframe tick. Buffers are sized at construction; playing and
// capturing never allocate.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "device/config.h"

namespace device {

// One stereo frame: 32-bit samples, audio left-justified (24 significant bits).
struct Frame {
    int32_t left = 0;
    int32_t right = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr uint32_t kFrameBytes = 8;
inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kChecksumSeed = 0xcbf29ce484222325ull;  // FNV-1a, 64-bit

// Folds one frame's eight bytes (as they travel on the bus) into a checksum.
uint64_t checksumFrame(uint64_t checksum, const Frame& frame);

// The level a feature unit sets on one side of the converters: volume in
// 1/256 dB (USB Audio Class 2.0) and mute, per channel (left, right).
struct StereoLevel {
    int16_t volume[2] = {0, 0};
    bool mute[2] = {false, false};
    friend bool operator==(const StereoLevel&, const StereoLevel&) = default;
};

// `sample` at `gain` (a factor from levelGain), rounded to the nearest step
// and kept in range; a gain of exactly 1 passes the sample bit for bit.
int32_t applyGain(int32_t sample, double gain);
// The factor of a volume in 1/256 dB, 0 when muted.
double levelGain(int16_t volume, bool mute);

// What the output converter has played while playback streamed.
struct PlaybackMeter {
    uint64_t framesPlayed = 0;          // silence filled in for missing data included
    uint64_t framesFromHost = 0;        // frames that came from the host
    uint64_t firstHostFrame = kNever;   // clock frame at which the host's first frame played
    uint64_t checksum = kChecksumSeed;  // over the host's frames, in order
    int32_t peakLeft = 0;               // largest magnitude since the last resetPeaks()
    int32_t peakRight = 0;
};

class AnalogSide {
public:
    explicit AnalogSide(const AnalogConfig& config);

    // Power-on: nothing played, the line silent, generators at their start.
    void reset();

    // Output frames `first`, `first` + 1, ...: `frames` from the host, or
    // `count` frames of silence. Only while playback streams do they reach the
    // meter and history; the line (what loopback hears) gets silence
    // otherwise. A microframe's frames at a time, so the rings wrap by
    // comparison rather than a division per frame.
    void play(uint64_t first, std::span<const Frame> frames, bool streaming);
    void playSilence(uint64_t first, size_t count, bool streaming);

    // Capture starts: generators and the file begin again.
    void startCapture();
    // Input frames `first`, `first` + 1, ... at `rate`, one for each of `out`.
    void capture(uint64_t first, std::span<Frame> out, uint32_t rate);

    // The feature units' levels: playback's (unit 10) at the output, before
    // the meter and the line; capture's (unit 11) on every input. Power-on:
    // 0 dB, unmuted, which pass every sample unchanged.
    void setOutputLevel(const StereoLevel& level);
    void setInputLevel(const StereoLevel& level);

    const PlaybackMeter& meter() const { return meter_; }
    void resetPeaks();
    // The most recent output frames, oldest first.
    std::vector<Frame> recentPlayback() const;

private:
    // What the input converters hear, before the capture level.
    void input(uint64_t first, std::span<Frame> out, uint32_t rate);
    // One played frame into the history ring.
    void remember(const Frame& out);

    AnalogConfig config_;
    std::vector<Frame> file_;
    std::vector<Frame> line_;     // output frames by number modulo its size
    std::vector<Frame> history_;  // ring of the last played frames
    size_t historyNext_ = 0;
    bool historyFull_ = false;
    PlaybackMeter meter_;
    StereoLevel outputLevel_;
    StereoLevel inputLevel_;
    double outputGain_[2] = {1.0, 1.0};
    double inputGain_[2] = {1.0, 1.0};
    uint64_t captured_ = 0;  // frames since capture started
    double phase_ = 0.0;     // sine, in radians
};

}  // namespace device
