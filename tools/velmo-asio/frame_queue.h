// Stereo frames between the host's thread and the driver's switch: play
// fills it from the file and the switch deals it out to the two output
// buffers; record has the switch fill it from the inputs and the host's
// thread write it to the file. One producer, one consumer; they meet only in
// the two atomic counts, so the switch never locks or waits. The storage is
// taken once, before streaming.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace velmo::asiohost {

class FrameQueue {
public:
    explicit FrameQueue(size_t frames) : samples_(2 * std::max<size_t>(frames, 1)) {}

    size_t capacity() const { return samples_.size() / 2; }
    size_t readable() const {
        return size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
    }
    size_t writable() const { return capacity() - readable(); }

    // Interleaved stereo in; the frames taken.
    size_t pushInterleaved(std::span<const int32_t> stereo) {
        const uint64_t at = written_.load(std::memory_order_relaxed);
        const size_t frames = std::min(stereo.size() / 2, writable());
        for (size_t i = 0; i < frames; ++i) {
            const size_t slot = 2 * size_t((at + i) % capacity());
            samples_[slot] = stereo[2 * i];
            samples_[slot + 1] = stereo[2 * i + 1];
        }
        written_.store(at + frames, std::memory_order_release);
        return frames;
    }
    // Up to `stereo.size() / 2` frames out; the frames given.
    size_t popInterleaved(std::span<int32_t> stereo) {
        const uint64_t at = read_.load(std::memory_order_relaxed);
        const size_t frames = std::min(stereo.size() / 2, readable());
        for (size_t i = 0; i < frames; ++i) {
            const size_t slot = 2 * size_t((at + i) % capacity());
            stereo[2 * i] = samples_[slot];
            stereo[2 * i + 1] = samples_[slot + 1];
        }
        read_.store(at + frames, std::memory_order_release);
        return frames;
    }
    // `frames` frames onto the outputs (one or two), silence past what the
    // queue holds; the frames that came from the queue.
    size_t popToChannels(std::span<int32_t* const> outputs, size_t frames) {
        const uint64_t at = read_.load(std::memory_order_relaxed);
        const size_t have = std::min(frames, readable());
        for (size_t channel = 0; channel < outputs.size(); ++channel) {
            int32_t* out = outputs[channel];
            const size_t side = std::min<size_t>(channel, 1);
            for (size_t i = 0; i < have; ++i) out[i] = samples_[2 * size_t((at + i) % capacity()) + side];
            std::fill(out + have, out + frames, 0);
        }
        read_.store(at + have, std::memory_order_release);
        return have;
    }
    // `frames` frames from the inputs (a single input fills both sides); the
    // frames that found room.
    size_t pushFromChannels(std::span<const int32_t* const> inputs, size_t frames) {
        if (inputs.empty()) return 0;
        const uint64_t at = written_.load(std::memory_order_relaxed);
        const size_t room = std::min(frames, writable());
        const int32_t* left = inputs[0];
        const int32_t* right = inputs.size() > 1 ? inputs[1] : inputs[0];
        for (size_t i = 0; i < room; ++i) {
            const size_t slot = 2 * size_t((at + i) % capacity());
            samples_[slot] = left[i];
            samples_[slot + 1] = right[i];
        }
        written_.store(at + room, std::memory_order_release);
        return room;
    }

private:
    std::vector<int32_t> samples_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};

}  // namespace velmo::asiohost
