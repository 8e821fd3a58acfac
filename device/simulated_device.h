// The simulated USB audio interface: the far end of the cable for the bus
// driver and for tests. It answers control transfers (standard, audio class,
// firmware update and our device commands), keeps a transcript of them, takes
// injected faults, and leaves and rejoins the bus as another device from idle()
// when asked to (detach, manifestation, reboot commands). Every microframe its
// sample clock runs and its streaming endpoints move audio between the bus and
// its analog side (audio_endpoints.h), and its MIDI ports run at the wire rate
// behind the bulk endpoints (midi_ports.h).
//
// Callers: the bus (through usb::DeviceBackend) and tests, which also read and
// set the device's state through the accessors below. The microframe calls
// may come from the bus's clock thread while a control transfer runs on
// another: one recursive lock (the firmware's own) keeps the two apart; the
// accessors that return snapshots take it too.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device/audio_controls.h"
#include "device/audio_endpoints.h"
#include "device/config.h"
#include "device/descriptors.h"
#include "device/dfu.h"
#include "device/faults.h"
#include "device/flash.h"
#include "device/midi_ports.h"
#include "device/standard_requests.h"
#include "device/status_words.h"
#include "device/time_source.h"
#include "device/transcript.h"
#include "platform/usb/device_backend.h"

namespace device {

class SimulatedDevice final : public usb::DeviceBackend {
public:
    // Boots in config.startMode. Without a time source the device runs on its
    // own ManualClock (clock()), which stands still until a test advances it.
    explicit SimulatedDevice(Config config = {}, TimeSource now = {});
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override;
    // Plugging in again after an unplug is a power cycle: a fresh boot in
    // config.startMode, everything volatile back to power-on values.
    void attach(usb::BusPort* port) override;
    // Lets the clock finish DFU work, then carries out a pending reboot:
    // deviceDisconnected(), new descriptors, deviceConnected().
    void idle() override;

    // The streaming side (usb::DeviceBackend's microframe calls).
    void microframe(uint64_t number) override;
    usb::PacketOutcome isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) override;
    void isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) override;
    usb::PacketOutcome bulkIn(uint8_t endpoint, std::span<uint8_t> data) override;
    uint64_t bulkInQuietUntil(uint8_t endpoint, uint64_t number) override;
    usb::PacketOutcome bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;

    // The analog side and the streams, as snapshots. Everything here starts
    // afresh at each boot.
    PlaybackMeter playbackMeter() const;
    std::vector<Frame> recentPlayback() const;  // oldest first
    void resetPeaks();
    StreamingView streaming() const;
    // Bytes the MIDI OUT endpoint took, in order (the first 64 KiB).
    std::vector<uint8_t> midiReceived() const;
    // What left the MIDI output ports so far, with times: all, or one cable's.
    std::vector<MidiWireByte> midiSent() const;
    std::vector<MidiWireByte> midiSent(uint8_t cable) const;
    MidiCounters midiCounters() const;
    // The next bulk IN answer is exactly these bytes (any length; more than
    // the host's room is babble), before anything the ports have.
    void queueRawMidiIn(std::span<const uint8_t> bytes);

    const Config& config() const { return config_; }
    Mode mode() const { return mode_; }
    const DescriptorSet& descriptors() const { return descriptors_; }
    // Where DFU requests and most device commands go in the current mode.
    uint8_t updateInterface() const { return *descriptors_.layout.update; }
    bool rebootPending() const { return pendingBoot_.has_value(); }
    uint32_t boots() const { return boots_; }  // power-on is the first

    const StandardRequests& usbState() const { return standard_; }
    const AudioControls& audio() const { return audio_; }
    uint32_t sampleRate() const { return audio_.sampleRate(); }
    uint32_t rateWrites() const { return audio_.rateWrites(); }
    int16_t volume(uint8_t unit, uint8_t channel) const { return audio_.volume(unit, channel); }
    bool mute(uint8_t unit, uint8_t channel) const { return audio_.mute(unit, channel); }

    // Counters are the streaming work's to fill; the firmware flags word is
    // kept current by the device.
    StatusWords& statusWords() { return status_; }
    uint32_t firmwareFlags() const;

    const Dfu& dfu() const { return dfu_; }
    Flash& flash() { return flash_; }
    const Flash& flash() const { return flash_; }

    FaultInjector& faults() { return faults_; }
    const Transcript& transcript() const { return transcript_; }
    void clearTranscript() { transcript_.clear(); }

    ManualClock& clock() { return manualClock_; }

private:
    void boot(Mode requested);
    StreamingState streamingState() const;
    void restartStreams(const usb::SetupPacket& setup);
    usb::ControlOutcome dispatch(const usb::SetupPacket& setup, std::span<uint8_t> data);
    usb::ControlOutcome classRequest(const usb::SetupPacket& setup, std::span<uint8_t> data);
    bool goesToDfu(const usb::SetupPacket& setup) const;

    mutable std::recursive_mutex mutex_;
    Config config_;
    ManualClock manualClock_;
    TimeSource now_;
    Flash flash_;
    StatusWords status_;
    AudioControls audio_;
    Dfu dfu_;
    DescriptorSet descriptors_;
    StandardRequests standard_;
    FaultInjector faults_;
    Transcript transcript_;
    AudioEndpoints endpoints_;
    std::vector<uint8_t> midiReceived_;
    mutable MidiPorts midi_;  // the accessors let due bytes leave first

    Mode mode_ = Mode::Normal;
    usb::BusPort* port_ = nullptr;
    bool unplugged_ = false;
    std::optional<Mode> pendingBoot_;
    bool inIdle_ = false;
    uint32_t boots_ = 0;
};

}  // namespace device
