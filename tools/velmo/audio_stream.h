// What play and record share about a stream of the audio engine: the bounds
// of their waits, and the guard that closes the stream on every way out.
//
// One command's thread.
#pragma once

#include <cstdint>

#include "platform/audio/audio_link.h"

namespace velmo::cli {

// One wait on the engine: Ctrl-C is looked at between two.
inline constexpr uint32_t kStreamWaitMs = 200;
// An engine that takes or gives no audio this long has stopped streaming.
inline constexpr uint32_t kStreamStallMs = 5000;
// Audio moved per call, asked for whole (writeWhole, readWhole): a quarter
// of the engine's shortest queue, so that a stream costs this program and
// the host twenty wake-ups a second, not one per period.
inline constexpr uint32_t kChunkMs = 50;
inline constexpr uint32_t chunkFrames(uint32_t rate) {
    const uint32_t frames = uint32_t(uint64_t{rate} * kChunkMs / 1000);
    return frames > 0 ? frames : 1;
}

class OpenStream {
public:
    OpenStream(audio::AudioLink& link, uint64_t id) : link_(link), id_(id) {}
    ~OpenStream() { link_.close(id_); }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

    audio::AudioLink& link() { return link_; }
    uint64_t id() const { return id_; }

private:
    audio::AudioLink& link_;
    uint64_t id_;
};

}  // namespace velmo::cli
