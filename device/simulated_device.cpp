// Routing of control transfers, faults and the transcript around it, the
// boots (power-on, reboots asked for by DFU or a device command), and the
// routing of the microframe calls to the streaming and MIDI endpoints.
#include "device/simulated_device.h"

#include <algorithm>

#include "device/control_reply.h"
#include "device/device_commands.h"

namespace device {

namespace {

// Runs a USB device as one state machine under a recursive lock, fed by control transfers,
// microframe calls and idle(). A control transfer passes the pending-boot check and the fault
// injector, goes by request type to the standard, command, audio or DFU handler, and ends in the
// transcript. Those handlers hold the state that the streaming and MIDI calls consult before they
// move data. A reboot asked for by DFU or a command waits in pendingBoot_, and control transfers
// go unanswered until idle() or a replug carries it out through boot().
std::vector<uint8_t> initialImage(const Config& c) { return c.image ? *c.image : factoryImage(c.factoryImageSize); }

// Limit in bytes of the midiReceived_ log. Once it is full, packets still reach the MIDI ports but
// are no longer logged.
constexpr size_t kMidiKept = 64 * 1024;

}  // namespace

// Members are built in the order the header declares them, and later ones read config_,
// manualClock_, flash_, status_ and now_, so those must stay declared first. The initializers use
// config_ because the parameter has been moved from.
SimulatedDevice::SimulatedDevice(Config config, TimeSource now)
    : config_(std::move(config)),
      now_(now ? std::move(now) : manualClock_.source()),
      flash_(config_.flashCapacity, factoryImage(config_.factoryImageSize), initialImage(config_)),
      audio_(config_.sampleRates, config_.initialSampleRate, status_),
      dfu_({config_.transferSize, config_.blockPollMs, config_.manifestPollMs}, flash_, now_),
      endpoints_(config_, status_),
      midi_(config_.midiPorts) {
    for (const Fault& f : config_.faults) {
        faults_.add(f);
    }
    boot(config_.startMode);
}

// Serves power-on, replug and requested reboots alike. The transcript, the injected faults and the
// boot count carry over from one boot to the next.
void SimulatedDevice::boot(Mode requested) {
    // The loader starts the image only if it checks; otherwise it stays and
    // says why.
    const bool imageGood = flash_.verify();
    // Asking for UpdateOnly is not a fallback even when the image is bad, so DFU then starts in
    // Idle instead of Error.
    const bool fellBack = requested == Mode::Normal && !imageGood;
    mode_ = fellBack ? Mode::UpdateOnly : requested;

    descriptors_ = buildDescriptors(config_, mode_);
    // standard_ keeps a pointer to descriptors_ and works out its endpoints from it, so this reset
    // has to follow the rebuild above.
    standard_.reset(descriptors_);
    audio_.reset();
    status_.resetCounters();
    endpoints_.reset();
    midiReceived_.clear();
    midi_.reset();
    if (mode_ == Mode::Normal) {
        dfu_.reset(DfuState::AppIdle);
    } else if (fellBack) {
        dfu_.reset(DfuState::Error, DfuStatus::ErrFirmware);
    } else {
        dfu_.reset(DfuState::Idle);
    }
    ++boots_;
}

// Worked out on demand from flash and mode. dispatch() copies the result into the status word
// before each request, so a host reading the words sees current flags.
uint32_t SimulatedDevice::firmwareFlags() const {
    uint32_t flags = 0;
    if (flash_.verified()) {
        flags |= kFirmwareImageValid;
    }
    if (mode_ == Mode::UpdateOnly) {
        flags |= kFirmwareUpdateMode;
    }
    if (flash_.isFactoryImage()) {
        flags |= kFirmwareFactoryImage;
    }
    return flags;
}

usb::ControlOutcome SimulatedDevice::control(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    std::lock_guard lock(mutex_);
    TransferRecord record{setup, {}, {}, mode_, false};
    if (!setup.isIn()) {
        record.data.assign(data.begin(), data.end());
    }

    usb::ControlOutcome outcome;
    // The injector is not consulted while a boot is pending, so a transfer sent to a departing
    // device is not matched against the faults. It still goes into the transcript.
    if (pendingBoot_) {
        outcome = unanswered();  // already leaving the bus
    } else if (const std::optional<Fault> fault = faults_.consider(setup)) {
        record.faulted = true;
        if (fault->kind == FaultKind::Stall) {
            // The DFU handler never sees a request stalled here, so it is told separately, and
            // only when the request would have reached it.
            if (goesToDfu(setup)) {
                dfu_.stalledFromOutside();
            }
            outcome = stalled();
        } else if (fault->kind == FaultKind::NoResponse) {
            outcome = unanswered();
        } else if (setup.isIn()) {
            outcome = dispatch(setup, data);
            applyToReply(*fault, outcome, data);
        } else {
            // On an OUT transfer a Short fault hands the handler a truncated payload: with
            // shortLength 8, 64 bytes become 8 and 4 stay 4. Other remaining fault kinds pass the
            // data whole. The transcript keeps everything the host sent, as it was copied earlier.
            const size_t cut = fault->kind == FaultKind::Short ? fault->shortLength : data.size();
            outcome = dispatch(setup, data.first(std::min(cut, data.size())));
        }
    } else {
        outcome = dispatch(setup, data);
    }

    // Copied after any fault has altered the reply, so the transcript shows what the host
    // received.
    if (setup.isIn() && outcome.result == usb::TransferResult::Ok) {
        record.data.assign(data.begin(), data.begin() + outcome.length);
    }
    record.outcome = outcome;
    transcript_.record(std::move(record));
    return outcome;
}

usb::ControlOutcome SimulatedDevice::dispatch(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    status_.set(StatusWord::FirmwareFlags, firmwareFlags());
    usb::ControlOutcome outcome = stalled();  // no vendor requests, no class requests to endpoints
    if (requestType(setup) == kStandard) {
        outcome = standard_.handle(setup, data);
        if (outcome.result == usb::TransferResult::Ok) {
            // Only accepted requests get here; a stalled SET_INTERFACE leaves running streams
            // alone.
            restartStreams(setup);
        }
    } else if (requestType(setup) == kClass && recipient(setup) == kToInterface) {
        outcome = classRequest(setup, data);
    }
    // Any request may have led DFU to ask for a boot. It is kept for idle(), so this transfer
    // still gets its answer from the old device.
    if (const std::optional<Mode> b = dfu_.takeBoot()) {
        pendingBoot_ = b;
    }
    return outcome;
}

usb::ControlOutcome SimulatedDevice::classRequest(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    // Interface requests are for a configured device only (USB 2.0, 9.4).
    if (!standard_.configured()) {
        return stalled();
    }
    const Layout& layout = descriptors_.layout;
    // Command codes are looked up before audio and DFU, whichever interface is addressed. A
    // command sent to the wrong interface therefore stalls here and is not tried as another class
    // request.
    if (const DeviceCommand* command = findCommand(setup.bRequest)) {
        const uint16_t target = velmo::commandGoesToInterfaceZero(command->code) ? 0 : *layout.update;
        if (setup.wIndex != target) {
            return stalled();
        }
        CommandContext context{status_, flash_, dfu_, mode_, pendingBoot_};
        return runCommand(*command, setup, context);
    }
    // The low byte of wIndex is the interface; audio class requests carry the unit in the high
    // byte. 0x0A00, for example, means unit 10 on interface 0.
    if (layout.audioControl && (setup.wIndex & 0xFF) == *layout.audioControl) {
        return audio_.handle(setup, data);
    }
    if (goesToDfu(setup)) {
        return dfu_.handle(setup, data);
    }
    return stalled();
}

// Excludes device command codes because they share the update interface with DFU. control() uses
// the same test as classRequest(), so both agree on which requests are DFU's.
bool SimulatedDevice::goesToDfu(const usb::SetupPacket& setup) const {
    const Layout& layout = descriptors_.layout;
    return requestType(setup) == kClass && recipient(setup) == kToInterface && layout.update &&
           setup.wIndex == *layout.update && findCommand(setup.bRequest) == nullptr;
}

void SimulatedDevice::attach(usb::BusPort* port) {
    std::lock_guard lock(mutex_);
    if (port == nullptr) {
        // Only losing a real port counts as an unplug. Attaching for the first time after
        // construction does not boot again, so boots_ stays 1; detaching and attaching once more
        // makes it 2.
        unplugged_ = unplugged_ || port_ != nullptr;
        port_ = nullptr;
        return;
    }
    if (unplugged_) {
        unplugged_ = false;
        // The power cycle replaces a reboot that was still waiting, and the device comes up in the
        // start mode, not in the mode that reboot asked for.
        pendingBoot_.reset();
        boot(config_.startMode);
    }
    port_ = port;
}

void SimulatedDevice::idle() {
    // The port's callbacks may enumerate the device again and so call idle()
    // from within; the loop below picks up whatever they left pending.
    std::lock_guard lock(mutex_);
    if (inIdle_) {
        return;
    }
    inIdle_ = true;
    dfu_.tick();
    if (const std::optional<Mode> b = dfu_.takeBoot()) {
        pendingBoot_ = b;
    }
    // pendingBoot_ stays set during deviceDisconnected(), so transfers made from that callback go
    // unanswered. It is cleared before deviceConnected(), so the new device can answer
    // enumeration, and a boot requested from there survives for another round.
    while (pendingBoot_) {
        if (port_ != nullptr) {
            port_->deviceDisconnected();
        }
        boot(*pendingBoot_);
        pendingBoot_.reset();
        if (port_ != nullptr) {
            port_->deviceConnected();
        }
    }
    inIdle_ = false;
}

// Streaming -------------------------------------------------------------------

void SimulatedDevice::restartStreams(const usb::SetupPacket& setup) {
    const Layout& layout = descriptors_.layout;
    const auto request = static_cast<StandardRequest>(setup.bRequest);
    if (request == StandardRequest::SetConfiguration) {
        // Selecting a configuration puts every interface back to setting 0, even if the same value
        // is chosen again, so both directions restart.
        endpoints_.restart(true, true);
    } else if (request == StandardRequest::SetInterface) {
        endpoints_.restart(layout.playback && setup.wIndex == *layout.playback,
                           layout.capture && setup.wIndex == *layout.capture);
    }
}

// An unconfigured device has no alternate setting, and an empty optional never equals the
// streaming setting, so both directions then read as stopped.
StreamingState SimulatedDevice::streamingState() const {
    const Layout& layout = descriptors_.layout;
    auto streams = [&](const std::optional<uint8_t>& interface) {
        return mode_ == Mode::Normal && interface && standard_.alternateSetting(*interface) == velmo::kStreamingSetting;
    };
    return {streams(layout.playback), streams(layout.capture), audio_.sampleRate()};
}

// Levels and stream state are fetched afresh each time, so a change made by a control transfer is
// picked up at the next microframe without any notification.
void SimulatedDevice::microframe(uint64_t) {
    std::lock_guard lock(mutex_);
    // The feature units act at the converters: playback's at the output,
    // capture's at the input.
    endpoints_.analog().setOutputLevel(audio_.level(kPlaybackFeatureUnit));
    endpoints_.analog().setInputLevel(audio_.level(kCaptureFeatureUnit));
    endpoints_.microframe(streamingState());
    // Every later call into the ports brings its own time, which never goes
    // back, so an idle microframe need not read the clock.
    if (midi_.busy()) midi_.run(now_());
}

usb::PacketOutcome SimulatedDevice::isochronousIn(uint8_t endpoint, uint64_t, std::span<uint8_t> data) {
    std::lock_guard lock(mutex_);
    // An active endpoint implies a configured device, as the active set is empty otherwise. The
    // other packet calls rely on the same test.
    if (mode_ != Mode::Normal || endpoint != kCaptureEndpoint || !standard_.endpointActive(endpoint)) {
        return {usb::PacketResult::NoResponse, 0};
    }
    return endpoints_.captureIn(data);
}

void SimulatedDevice::isochronousOut(uint8_t endpoint, uint64_t, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Normal && endpoint == kPlaybackEndpoint && standard_.endpointActive(endpoint)) {
        endpoints_.playbackOut(data);
    }
}

usb::PacketOutcome SimulatedDevice::bulkIn(uint8_t endpoint, std::span<uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::Normal || endpoint != kMidiInEndpoint || !standard_.endpointActive(endpoint)) {
        return {usb::PacketResult::NoResponse, 0};
    }
    if (standard_.halted(endpoint)) {
        return {usb::PacketResult::Stall, 0};
    }
    // Having no bytes to send is a NAK, not an empty packet, so the host simply polls again.
    const uint32_t length = midi_.give(data, now_());
    return {length == 0 ? usb::PacketResult::Nak : usb::PacketResult::Ok, length};
}

uint64_t SimulatedDevice::bulkInQuietUntil(uint8_t endpoint, uint64_t number) {
    std::lock_guard lock(mutex_);
    // Where bulkIn() would give no answer or a stall, no quiet time is promised and the caller
    // gets its own microframe number back.
    if (mode_ != Mode::Normal || endpoint != kMidiInEndpoint || !standard_.endpointActive(endpoint) ||
        standard_.halted(endpoint))
        return number;
    const uint64_t quiet = midi_.quietUntil(now_());
    // Passed through untouched, because the rounding below would wrap this value round to a small
    // number.
    if (quiet == ~uint64_t(0)) return quiet;
    // Microframe m is carried once it has ended, at (m + 1) x 125 us or later:
    // the first one carried no earlier than `quiet`.
    constexpr uint64_t kMicroframeUs = 125;
    // Rounds up to a microframe boundary. Quiet until 1000 us gives 8, hence microframe 7, which
    // ends at 1000 us; 1001 us gives 9, hence microframe 8. A result of 0 is kept at 0, since
    // subtracting 1 would wrap, and the answer never precedes `number`.
    const uint64_t first = (quiet + kMicroframeUs - 1) / kMicroframeUs;
    return std::max(number, first == 0 ? 0 : first - 1);
}

usb::PacketOutcome SimulatedDevice::bulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::Normal || endpoint != kMidiOutEndpoint || !standard_.endpointActive(endpoint)) {
        return {usb::PacketResult::NoResponse, 0};
    }
    if (standard_.halted(endpoint)) {
        return {usb::PacketResult::Stall, 0};
    }
    // Comes before the logging, so a refused packet that the host sends again is logged once.
    if (!midi_.take(data, now_())) {
        return {usb::PacketResult::Nak, 0};  // the output buffers are full: the host tries again
    }
    // With 65530 bytes logged, a 64-byte packet adds only 6. The inner minimum keeps the
    // subtraction from wrapping. The host is still told that the whole packet was taken.
    const size_t keep = std::min(data.size(), kMidiKept - std::min(kMidiKept, midiReceived_.size()));
    midiReceived_.insert(midiReceived_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep));
    return {usb::PacketResult::Ok, static_cast<uint32_t>(data.size())};
}

PlaybackMeter SimulatedDevice::playbackMeter() const {
    std::lock_guard lock(mutex_);
    return endpoints_.analog().meter();
}

std::vector<Frame> SimulatedDevice::recentPlayback() const {
    std::lock_guard lock(mutex_);
    return endpoints_.analog().recentPlayback();
}

void SimulatedDevice::resetPeaks() {
    std::lock_guard lock(mutex_);
    endpoints_.analog().resetPeaks();
}

StreamingView SimulatedDevice::streaming() const {
    std::lock_guard lock(mutex_);
    return endpoints_.view();
}

std::vector<uint8_t> SimulatedDevice::midiReceived() const {
    std::lock_guard lock(mutex_);
    return midiReceived_;
}

std::vector<MidiWireByte> SimulatedDevice::midiSent() const {
    std::lock_guard lock(mutex_);
    // Brings the ports up to the present first, since microframe() runs them only while they are
    // busy and a test may have advanced the clock since.
    midi_.run(now_());
    return midi_.sent();
}

std::vector<MidiWireByte> SimulatedDevice::midiSent(uint8_t cable) const {
    std::lock_guard lock(mutex_);
    midi_.run(now_());
    return midi_.sent(cable);
}

void SimulatedDevice::queueRawMidiIn(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    midi_.queueRawIn(bytes);
}

MidiCounters SimulatedDevice::midiCounters() const {
    std::lock_guard lock(mutex_);
    return midi_.counters();
}

}  // namespace device
