// The MIDI ports and the firmware's packer; see midi_ports.h.
#include "device/midi_ports.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace device {

namespace {

// The transcript keeps this many bytes; a soak does not grow it without end.
constexpr size_t kSentKept = size_t(1) << 20;

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;
constexpr uint8_t kFirstRealTime = 0xF8;

// USB-MIDI 1.0 code index numbers the packer uses.
constexpr uint8_t kCinTwoByteCommon = 0x2;
constexpr uint8_t kCinThreeByteCommon = 0x3;
constexpr uint8_t kCinSysExGoesOn = 0x4;
constexpr uint8_t kCinSysExEndsWithOne = 0x5;  // also a single-byte system common
constexpr uint8_t kCinSingleByte = 0xF;

// Data bytes after a status byte; 0 for those that stand alone.
uint8_t dataBytesAfter(uint8_t status) {
    if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    switch (status) {
        case 0xF1:  // time code quarter frame
        case 0xF3:  // song select
            return 1;
        case 0xF2:  // song position pointer
            return 2;
        default: return 0;
    }
}

std::vector<uint8_t> readFile(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string toString(const MidiWireByte& sent) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "cable " + std::to_string(sent.cable) + " +" + std::to_string(sent.time) + "us ";
    s += digits[sent.byte >> 4];
    s += digits[sent.byte & 0xF];
    return s;
}

// The packer ----------------------------------------------------------------------------------

void MidiPacker::reset() {
    state_ = State::Idle;
    status_ = 0;
    needed_ = 0;
    count_ = 0;
}

uint32_t MidiPacker::packet(uint8_t codeIndex, uint8_t b0, uint8_t b1, uint8_t b2) const {
    return uint32_t(cable_ << 4 | codeIndex) | uint32_t(b0) << 8 | uint32_t(b1) << 16 | uint32_t(b2) << 24;
}

// A SysEx cut short by a status byte: what was collected still goes to the
// host, as the end of the message it was, rather than vanish.
void MidiPacker::flushSysEx(std::vector<uint32_t>& packets) {
    if (count_ == 1) packets.push_back(packet(kCinSysExEndsWithOne, held_[0]));
    if (count_ == 2) packets.push_back(packet(kCinSysExEndsWithOne + 1, held_[0], held_[1]));
    count_ = 0;
    state_ = State::Idle;
}

void MidiPacker::push(uint8_t byte, std::vector<uint32_t>& packets) {
    // MIDI 1.0 lets real-time bytes appear anywhere; they disturb nothing.
    if (byte >= kFirstRealTime) {
        packets.push_back(packet(kCinSingleByte, byte));
        return;
    }
    if (byte == kSysExEnd) {
        if (state_ == State::SysEx) {
            held_[count_++] = byte;
            packets.push_back(packet(uint8_t(kCinSysExEndsWithOne + count_ - 1), held_[0], count_ > 1 ? held_[1] : 0,
                                     count_ > 2 ? held_[2] : 0));
        } else {
            packets.push_back(packet(kCinSysExEndsWithOne, byte));  // a stray end, passed on as it came
        }
        count_ = 0;
        status_ = 0;
        state_ = State::Idle;
        return;
    }
    if (byte & 0x80) {
        if (state_ == State::SysEx) flushSysEx(packets);
        count_ = 0;
        if (byte == kSysExStart) {
            held_[count_++] = byte;
            status_ = 0;
            state_ = State::SysEx;
            return;
        }
        needed_ = dataBytesAfter(byte);
        if (needed_ == 0) {
            // Tune request and the undefined system commons stand alone.
            packets.push_back(packet(kCinSysExEndsWithOne, byte));
            status_ = 0;
            state_ = State::Idle;
            return;
        }
        status_ = byte;
        state_ = State::Message;
        return;
    }
    // A data byte.
    switch (state_) {
        case State::SysEx:
            held_[count_++] = byte;
            if (count_ == 3) {
                packets.push_back(packet(kCinSysExGoesOn, held_[0], held_[1], held_[2]));
                count_ = 0;
            }
            return;
        case State::Idle: return;  // no status to belong to
        case State::Message: break;
    }
    held_[count_++] = byte;
    if (count_ < needed_) return;
    count_ = 0;
    if (status_ < 0xF0) {
        packets.push_back(packet(uint8_t(status_ >> 4), status_, held_[0], needed_ > 1 ? held_[1] : 0));
        return;  // running status: the next data bytes are another such message
    }
    packets.push_back(needed_ == 1 ? packet(kCinTwoByteCommon, status_, held_[0])
                                   : packet(kCinThreeByteCommon, status_, held_[0], held_[1]));
    status_ = 0;
    state_ = State::Idle;
}

// The ports ----------------------------------------------------------------------------------

MidiPorts::MidiPorts(const MidiConfig& config) : config_(config) {
    for (uint8_t cable = 0; cable < kMidiCables; ++cable) ports_[cable].packer = MidiPacker(cable);
    reset();
}

void MidiPorts::reset() {
    for (uint8_t cable = 0; cable < kMidiCables; ++cable) {
        Port& port = ports_[cable];
        port.output.clear();
        port.arrivals.clear();
        port.lineFree = 0;
        const MidiPortConfig& source = config_.ports[cable];
        port.file = source.input == MidiInputSource::File ? readFile(source.inputFile) : std::vector<uint8_t>{};
        port.fileNext = 0;
        port.fileStarted = false;
        port.fileStart = 0;
        port.packer.reset();
    }
    inQueue_.clear();
    rawIn_.clear();
    sent_.clear();
    counters_ = {};
    now_ = 0;
}

void MidiPorts::run(uint64_t now) {
    now_ = std::max(now_, now);
    for (uint8_t cable = 0; cable < kMidiCables; ++cable) runPort(cable, ports_[cable], now_);
}

bool MidiPorts::busy() const {
    return std::any_of(ports_.begin(), ports_.end(), [](const Port& port) {
        return !port.output.empty() || !port.arrivals.empty() || (port.fileStarted && port.fileNext < port.file.size());
    });
}

void MidiPorts::runPort(uint8_t cable, Port& port, uint64_t now) {
    while (!port.output.empty() && port.output.front().start <= now) {
        const Scheduled& next = port.output.front();
        if (sent_.size() < kSentKept) sent_.push_back({cable, next.byte, next.start});
        port.output.pop_front();
    }
    while (!port.arrivals.empty() && port.arrivals.front().time <= now) {
        receive(cable, port, port.arrivals.front().byte);
        port.arrivals.pop_front();
    }
    if (port.fileStarted) {
        while (port.fileNext < port.file.size() && port.fileStart + kMidiByteMicroseconds * (port.fileNext + 1) <= now)
            receive(cable, port, port.file[port.fileNext++]);
    }
}

void MidiPorts::receive(uint8_t, Port& port, uint8_t byte) {
    scratch_.clear();
    port.packer.push(byte, scratch_);
    for (uint32_t packet : scratch_) {
        if (inQueue_.size() >= config_.inputQueuePackets) {
            ++counters_.inputPacketsDropped;
            continue;
        }
        inQueue_.push_back(packet);
    }
}

bool MidiPorts::take(std::span<const uint8_t> data, uint64_t now) {
    run(now);
    const size_t whole = data.size() / kMidiPacketBytes;
    // All or nothing: a packet is taken only when every byte in it has room,
    // since a NAK makes the host send the same packet again.
    size_t needed[kMidiCables] = {};
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t header = data[i * kMidiPacketBytes];
        const uint8_t cable = header >> 4;
        if (cable < kMidiCables) needed[cable] += kCodeIndexBytes[header & 0xF];
    }
    for (uint8_t cable = 0; cable < kMidiCables; ++cable) {
        const size_t used = ports_[cable].output.size();
        // A packet larger than the whole buffer goes into an empty one, or it
        // would be refused for ever.
        if (needed[cable] != 0 && used != 0 && used + needed[cable] > config_.outputBufferBytes) {
            ++counters_.outNaks;
            return false;
        }
    }
    if (data.size() % kMidiPacketBytes != 0) ++counters_.partialPackets;
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t* event = data.data() + i * kMidiPacketBytes;
        const uint8_t cable = event[0] >> 4;
        const uint8_t bytes = kCodeIndexBytes[event[0] & 0xF];
        ++counters_.packetsTaken;
        if (cable >= kMidiCables || bytes == 0) {
            ++counters_.packetsIgnored;
            continue;
        }
        Port& port = ports_[cable];
        const bool loops = config_.ports[cable].input == MidiInputSource::Loopback;
        for (uint8_t b = 0; b < bytes; ++b) {
            const uint64_t start = std::max(now_, port.lineFree);
            port.lineFree = start + kMidiByteMicroseconds;
            port.output.push_back({event[1 + b], start});
            if (loops) port.arrivals.push_back({event[1 + b], port.lineFree});
        }
    }
    run(now_);  // a byte whose time is now leaves now
    return true;
}

uint32_t MidiPorts::give(std::span<uint8_t> room, uint64_t now) {
    // The host listens from here on: a file input starts playing.
    for (Port& port : ports_) {
        if (!port.fileStarted && !port.file.empty()) {
            port.fileStarted = true;
            port.fileStart = std::max(now_, now);
        }
    }
    run(now);
    ++counters_.inPolls;
    if (!rawIn_.empty()) {
        const std::vector<uint8_t> raw = std::move(rawIn_.front());
        rawIn_.pop_front();
        std::copy_n(raw.begin(), std::min(raw.size(), room.size()), room.begin());
        return uint32_t(raw.size());
    }
    const size_t packets = std::min(room.size() / kMidiPacketBytes, inQueue_.size());
    for (size_t i = 0; i < packets; ++i) {
        const uint32_t packet = inQueue_.front();
        inQueue_.pop_front();
        for (uint32_t b = 0; b < kMidiPacketBytes; ++b) room[i * kMidiPacketBytes + b] = uint8_t(packet >> (8 * b));
    }
    counters_.packetsSent += packets;
    return uint32_t(packets * kMidiPacketBytes);
}

uint64_t MidiPorts::quietUntil(uint64_t now) const {
    if (!rawIn_.empty() || !inQueue_.empty()) return now;
    uint64_t quiet = ~uint64_t(0);
    for (const Port& port : ports_) {
        if (!port.file.empty() && !port.fileStarted) return now;
        if (!port.arrivals.empty()) quiet = std::min(quiet, port.arrivals.front().time);
        if (port.fileStarted && port.fileNext < port.file.size())
            quiet = std::min(quiet, port.fileStart + kMidiByteMicroseconds * (port.fileNext + 1));
    }
    return std::max(quiet, now);
}

void MidiPorts::queueRawIn(std::span<const uint8_t> bytes) { rawIn_.emplace_back(bytes.begin(), bytes.end()); }

std::vector<MidiWireByte> MidiPorts::sent(uint8_t cable) const {
    std::vector<MidiWireByte> out;
    std::copy_if(sent_.begin(), sent_.end(), std::back_inserter(out),
                 [cable](const MidiWireByte& b) { return b.cable == cable; });
    return out;
}

}  // namespace device
