// Playback FIFO, capture packets and their counters; see audio_endpoints.h.
#include "device/audio_endpoints.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "device/descriptors.h"

namespace device {

namespace {

// A frame on the bus is its two samples, 32-bit little-endian, left first:
// on a little-endian machine that is a Frame as it lies in memory, and a
// packet moves as one copy.
static_assert(sizeof(Frame) == kFrameBytes && std::is_trivially_copyable_v<Frame>);

// A count of 0 returns first because an empty packet may come with a null data pointer, which
// memcpy does not accept even for zero bytes.
void framesToBytes(uint8_t* to, const Frame* from, size_t count) {
    if (count == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, from, count * kFrameBytes);
    } else {
        // On other machines each byte is picked by shifting, so the bus order does not depend on
        // memory order. Byte 5 of a frame, for example, is samples[1] >> 8, the second byte of the
        // right sample.
        for (size_t i = 0; i < count; ++i) {
            const uint32_t samples[2] = {uint32_t(from[i].left), uint32_t(from[i].right)};
            for (size_t b = 0; b < kFrameBytes; ++b) to[i * kFrameBytes + b] = uint8_t(samples[b / 4] >> (8 * (b % 4)));
        }
    }
}

// The inverse of framesToBytes, with the same guard for a count of 0. playbackOut relies on that
// guard when nothing wraps or the FIFO is full.
void framesFromBytes(Frame* to, const uint8_t* from, size_t count) {
    if (count == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, from, count * kFrameBytes);
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint32_t samples[2] = {0, 0};
            for (size_t b = 0; b < kFrameBytes; ++b)
                samples[b / 4] |= uint32_t(from[i * kFrameBytes + b]) << (8 * (b % 4));
            to[i] = {int32_t(samples[0]), int32_t(samples[1])};
        }
    }
}

}  // namespace

// Both buffers get their full size here and are never resized, which keeps the per-microframe path
// free of allocation.
AudioEndpoints::AudioEndpoints(const Config& config, StatusWords& status)
    : status_(status),
      clock_(config.clockDriftPpm),
      analog_(config.analog),
      fifo_(kFifoFrames),
      packet_(kMaximumCaptureFrames) {}

// Returns the streams and the frame count to their boot state. The status words are not touched:
// this class only holds a reference and adds to them.
void AudioEndpoints::reset() {
    clock_.reset();
    analog_.reset();
    state_ = {};
    frames_ = 0;
    lastFrames_ = 0;
    fifoHead_ = fifoCount_ = 0;
    playing_ = false;
    pending_ = 0;
    captureOn_ = captureRunning_ = false;
}

// The order matters: the previous microframe's unread capture frames are accounted for before
// pending_ is replaced, and playback is handed to the analog side before capture is read. Both use
// the same starting number, frames_, which advances only at the end.
void AudioEndpoints::microframe(const StreamingState& state) {
    state_ = state;
    // What the last microframe produced and no IN packet took is lost.
    if (state.capture && captureRunning_ && pending_ > 0) {
        status_.add(StatusWord::CaptureOverruns, pending_);
    }
    pending_ = 0;

    // The cap matches the size of packet_, so the capture span further down can never reach past
    // the buffer.
    const uint32_t count = std::min(clock_.next(state.rate), kMaximumCaptureFrames);
    lastFrames_ = count;

    if (!state.playback) {
        fifoHead_ = fifoCount_ = 0;
        playing_ = false;
    } else if (playing_ && fifoCount_ < count) {
        status_.add(StatusWord::PlaybackUnderruns);
    }
    // The FIFO's frames first, as far as they go, then silence.
    const uint32_t fromHost = playing_ ? uint32_t(std::min<size_t>(count, fifoCount_)) : 0;
    // The queued frames may run over the end of the ring, so they are played in two pieces. With
    // the head at 4090 and 12 frames due, 6 come from the end and 6 from index 0.
    const uint32_t beforeWrap = uint32_t(std::min<size_t>(fromHost, fifo_.size() - fifoHead_));
    analog_.play(frames_, {fifo_.data() + fifoHead_, beforeWrap}, state.playback);
    analog_.play(frames_ + beforeWrap, {fifo_.data(), fromHost - beforeWrap}, state.playback);
    fifoHead_ = (fifoHead_ + fromHost) % fifo_.size();
    fifoCount_ -= fromHost;
    // Silence fills whatever the FIFO did not supply, which is the whole microframe before
    // playback starts. The three calls together always cover exactly count frames, so output
    // numbering has no gaps.
    analog_.playSilence(frames_ + fromHost, count - fromHost, state.playback);

    if (!state.capture) {
        captureOn_ = captureRunning_ = false;
    } else {
        if (!captureOn_) {
            captureOn_ = true;
            analog_.startCapture();
        }
        analog_.capture(frames_, {packet_.data(), count}, state.rate);
        pending_ = count;
    }
    frames_ += count;
}

void AudioEndpoints::restart(bool playback, bool capture) {
    if (playback) {
        fifoHead_ = fifoCount_ = 0;
        playing_ = false;
    }
    if (capture) {
        // Clearing captureOn_ makes the next microframe with capture selected call startCapture()
        // again. The pending frames are discarded without counting as an overrun.
        captureOn_ = captureRunning_ = false;
        pending_ = 0;
    }
}

usb::PacketOutcome AudioEndpoints::captureIn(std::span<uint8_t> data) {
    if (!state_.capture) {
        return {usb::PacketResult::NoResponse, 0};
    }
    // Only whole frames are sent. With 6 pending and room for 20 bytes, 2 frames go out as 16
    // bytes and the other 4 count as overruns.
    const uint32_t fit = std::min<uint32_t>(pending_, static_cast<uint32_t>(data.size() / kFrameBytes));
    framesToBytes(data.data(), packet_.data(), fit);
    if (fit < pending_) {
        status_.add(StatusWord::CaptureOverruns, pending_ - fit);
    }
    pending_ = 0;
    captureRunning_ = true;
    return {usb::PacketResult::Ok, fit * kFrameBytes};
}

void AudioEndpoints::playbackOut(std::span<const uint8_t> data) {
    if (!state_.playback) {
        return;
    }
    if (data.size() > kIsoMaxPacket) {
        status_.add(StatusWord::StreamFaults);
        return;
    }
    // Whole frames only, and only as many as the FIFO has room for.
    const size_t whole = data.size() / kFrameBytes;
    const size_t taken = std::min(whole, fifo_.size() - fifoCount_);
    // One flag covers both causes, so a packet adds at most one fault. A 20-byte packet yields 2
    // whole frames and a 4-byte remainder, which sets it.
    const bool fault = data.size() % kFrameBytes != 0 || taken < whole;
    const size_t tail = (fifoHead_ + fifoCount_) % fifo_.size();
    const size_t beforeWrap = std::min(taken, fifo_.size() - tail);
    framesFromBytes(fifo_.data() + tail, data.data(), beforeWrap);
    framesFromBytes(fifo_.data(), data.data() + beforeWrap * kFrameBytes, taken - beforeWrap);
    fifoCount_ += taken;
    if (fault) {
        status_.add(StatusWord::StreamFaults);
    }
    // The check for a non-empty FIFO keeps playback from starting on nothing should the prefill
    // come out as 0.
    if (!playing_ && fifoCount_ >= prefillFrames(state_.rate) && fifoCount_ > 0) {
        playing_ = true;
    }
}

StreamingView AudioEndpoints::view() const { return {frames_, lastFrames_, fifoCount_, playing_, captureRunning_}; }

}  // namespace device
