// The audio streaming endpoints: isochronous OUT 0x01 (playback, interface 1
// at alternate setting 1) into the device's playback FIFO and out through the
// output converter, and isochronous IN 0x82 (capture, interface 2 at
// alternate setting 1) carrying exactly the frames the sample clock produced
// in that microframe, 8 bytes each (stereo, 32-bit little-endian).
//
// What a real device notices goes into its status words:
//  - playback underrun (word 0, one per microframe): the FIFO, once started,
//    has fewer frames than the clock needs. The FIFO starts playing once it
//    holds 2 ms of frames at the rate in force, and keeps playing until the
//    interface leaves its streaming setting (no refill pause after a dry spell).
//  - capture overrun (word 1, in frames): frames the clock produced that no IN
//    packet took - a microframe without an IN packet, or a packet with too
//    little room. Counted from the first IN packet after the interface
//    entered its streaming setting, so the host's start-up is not a fault.
//  - stream faults (word 2, one per packet): an OUT packet larger than the
//    endpoint's 1024 bytes (dropped), one that is not a whole number of
//    frames (the whole frames play, the rest is dropped), or one that finds
//    the FIFO full (the frames that do not fit are dropped).
//
// Called by SimulatedDevice with its lock held: microframe() at the start of
// every microframe, then at most one packet per endpoint. Never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/usb_protocol.h"
#include "device/analog_side.h"
#include "device/sample_clock.h"
#include "device/status_words.h"
#include "platform/usb/device_backend.h"

namespace device {

// Which streaming interfaces have their streaming setting selected, and the
// clock source's rate.
struct StreamingState {
    bool playback = false;
    bool capture = false;
    uint32_t rate = 0;
};

// A snapshot for tests.
struct StreamingView {
    uint64_t clockFrames = 0;  // frames the sample clock has run since boot
    uint32_t lastMicroframeFrames = 0;
    size_t fifoFrames = 0;
    bool playbackRunning = false;  // past the initial fill
    bool captureRunning = false;   // an IN packet has been taken since capture started
};

class AudioEndpoints {
public:
    static constexpr uint32_t kFifoFrames = 4096;
    static constexpr uint32_t kMaximumCaptureFrames = 128;  // 1024 bytes
    // The initial fill before playback starts: 2 ms.
    static constexpr uint32_t prefillFrames(uint32_t rate) { return velmo::playbackPrefillFrames(rate); }

    AudioEndpoints(const Config& config, StatusWords& status);

    void reset();

    void microframe(const StreamingState& state);
    // The host selected a setting of a streaming interface (SET_INTERFACE, or
    // SET_CONFIGURATION for both): that stream starts over, even between two
    // microframes and even if the setting is the one it had.
    void restart(bool playback, bool capture);
    usb::PacketOutcome captureIn(std::span<uint8_t> data);
    void playbackOut(std::span<const uint8_t> data);

    AnalogSide& analog() { return analog_; }
    const AnalogSide& analog() const { return analog_; }
    StreamingView view() const;

private:
    StatusWords& status_;
    SampleClock clock_;
    AnalogSide analog_;
    StreamingState state_;
    uint64_t frames_ = 0;  // the clock's frame count: the next frame's number
    uint32_t lastFrames_ = 0;

    // Playback.
    std::vector<Frame> fifo_;
    size_t fifoHead_ = 0;
    size_t fifoCount_ = 0;
    bool playing_ = false;

    // Capture: this microframe's frames until an IN packet takes them.
    std::vector<Frame> packet_;
    uint32_t pending_ = 0;
    bool captureOn_ = false;
    bool captureRunning_ = false;
};

}  // namespace device
