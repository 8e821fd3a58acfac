// Playback FIFO, capture packets and their counters; see audio_endpoints.h.
#include "device/audio_endpoints.h"

#include <algorithm>

#include "device/descriptors.h"

namespace device {

namespace {

void putSample(uint8_t* at, int32_t sample) {
    const uint32_t bits = static_cast<uint32_t>(sample);
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<uint8_t>(bits >> (8 * b));
    }
}

int32_t getSample(const uint8_t* at) {
    return static_cast<int32_t>(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

}  // namespace

AudioEndpoints::AudioEndpoints(const Config& config, StatusWords& status)
    : status_(status),
      clock_(config.clockDriftPpm),
      analog_(config.analog),
      fifo_(kFifoFrames),
      packet_(kMaximumCaptureFrames) {}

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

void AudioEndpoints::microframe(const StreamingState& state) {
    state_ = state;
    // What the last microframe produced and no IN packet took is lost.
    if (state.capture && captureRunning_ && pending_ > 0) {
        status_.add(StatusWord::CaptureOverruns, pending_);
    }
    pending_ = 0;

    const uint32_t count = std::min(clock_.next(state.rate), kMaximumCaptureFrames);
    lastFrames_ = count;

    if (!state.playback) {
        fifoHead_ = fifoCount_ = 0;
        playing_ = false;
    } else if (playing_ && fifoCount_ < count) {
        status_.add(StatusWord::PlaybackUnderruns);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const bool fromHost = playing_ && fifoCount_ > 0;
        analog_.play(frames_ + i, fromHost ? pop() : Frame{}, fromHost, state.playback);
    }

    if (!state.capture) {
        captureOn_ = captureRunning_ = false;
    } else {
        if (!captureOn_) {
            captureOn_ = true;
            analog_.startCapture();
        }
        for (uint32_t i = 0; i < count; ++i) {
            packet_[i] = analog_.capture(frames_ + i, state.rate);
        }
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
        captureOn_ = captureRunning_ = false;
        pending_ = 0;
    }
}

usb::PacketOutcome AudioEndpoints::captureIn(std::span<uint8_t> data) {
    if (!state_.capture) {
        return {usb::PacketResult::NoResponse, 0};
    }
    const uint32_t fit = std::min<uint32_t>(pending_, static_cast<uint32_t>(data.size() / kFrameBytes));
    for (uint32_t i = 0; i < fit; ++i) {
        putSample(&data[i * kFrameBytes], packet_[i].left);
        putSample(&data[i * kFrameBytes + 4], packet_[i].right);
    }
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
    bool fault = data.size() % kFrameBytes != 0;
    for (size_t at = 0; at + kFrameBytes <= data.size(); at += kFrameBytes) {
        if (fifoCount_ == fifo_.size()) {
            fault = true;
            break;
        }
        push({getSample(&data[at]), getSample(&data[at + 4])});
    }
    if (fault) {
        status_.add(StatusWord::StreamFaults);
    }
    if (!playing_ && fifoCount_ >= prefillFrames(state_.rate) && fifoCount_ > 0) {
        playing_ = true;
    }
}

StreamingView AudioEndpoints::view() const { return {frames_, lastFrames_, fifoCount_, playing_, captureRunning_}; }

void AudioEndpoints::push(const Frame& frame) {
    fifo_[(fifoHead_ + fifoCount_) % fifo_.size()] = frame;
    ++fifoCount_;
}

Frame AudioEndpoints::pop() {
    const Frame frame = fifo_[fifoHead_];
    fifoHead_ = (fifoHead_ + 1) % fifo_.size();
    --fifoCount_;
    return frame;
}

}  // namespace device
