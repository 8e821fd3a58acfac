// A MIDI endpoint without a device, on a clock the test owns: the
// environment's waits move that clock, and so do the endpoint's own waits,
// as a real port's would. It keeps every send with its presentation time and
// the clock at the call, delivers scripted input when the clock reaches it,
// and fails, stays full or reports dropped packets on request.
//
// One thread: the command's.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/velmo/environment.h"
#include "tools/velmo/midi/midi_endpoint.h"

namespace velmo::testing {

// The clock both the environment and the endpoint run on.
struct FakeClock {
    uint64_t nowUs = 1000000;
};

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

class MidiEnvironment final : public cli::Environment {
public:
    explicit MidiEnvironment(FakeClock& clock) : clock_(clock) {}
    std::ostream& out() override { return out_; }
    std::ostream& err() override { return err_; }
    bool errIsTerminal() override { return false; }
    uint64_t nowMs() override { return clock_.nowUs / 1000; }
    void sleepMs(uint32_t ms) override { clock_.nowUs += uint64_t{ms} * 1000; }
    std::string hostLocation() override { return "in this process"; }
    void catchInterrupts() override { catching_ = true; }
    bool interrupted() override { return catching_ && interruptAtUs && clock_.nowUs >= *interruptAtUs; }

    RunResult take(int code);

    std::optional<uint64_t> interruptAtUs;  // Ctrl-C once the clock is there

private:
    FakeClock& clock_;
    std::ostringstream out_;
    std::ostringstream err_;
    bool catching_ = false;
};

struct SentBytes {
    uint64_t timeUs = 0;    // the presentation time given
    uint64_t calledUs = 0;  // the clock when it was sent
    uint32_t port = 0;
    std::vector<uint8_t> bytes;
};

class FakeMidiEndpoint final : public cli::midi::MidiEndpoint {
public:
    explicit FakeMidiEndpoint(FakeClock& clock) : clock_(clock) {}

    std::vector<cli::midi::PortInfo> portList = {{0, "velmo MIDI 1", true, true}, {1, "velmo MIDI 2", true, true}};
    NTSTATUS portsStatus = STATUS_SUCCESS;
    NTSTATUS openStatus = STATUS_SUCCESS;
    uint32_t maxSend = 64;
    bool full = false;  // takes no sends
    // Full for `fullForUs` once this many sends have been taken.
    std::optional<size_t> fullAfterSends;
    uint64_t fullForUs = 0;
    // Input, in time order, delivered once the clock reaches each; and from
    // failAtUs on, receive fails with STATUS_DEVICE_REMOVED.
    std::vector<cli::midi::ReceivedBytes> incoming;
    std::optional<uint64_t> failAtUs;
    // (time, count): the capture queues' dropped count from that time on.
    std::vector<std::pair<uint64_t, uint64_t>> drops;

    std::vector<SentBytes> sent;
    std::vector<std::string> calls;  // "ports", "openOutput 0", "closeOutput", "openCapture 0 1", "closeCapture"
    // Everything sent, in order, as one stream.
    std::vector<uint8_t> sentStream() const;

    NTSTATUS ports(std::vector<cli::midi::PortInfo>& out) override;
    uint64_t nowUs() override { return clock_.nowUs; }
    NTSTATUS openOutput(uint32_t port) override;
    uint32_t maxSendBytes() override { return maxSend; }
    NTSTATUS send(uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t timeoutMs) override;
    NTSTATUS drain(uint32_t timeoutMs) override;
    void closeOutput() override { calls.push_back("closeOutput"); }
    NTSTATUS openCapture(std::span<const uint32_t> ports) override;
    NTSTATUS receive(std::vector<cli::midi::ReceivedBytes>& out, uint32_t timeoutMs) override;
    uint64_t droppedPackets() override;
    void closeCapture() override { calls.push_back("closeCapture"); }

private:
    FakeClock& clock_;
    uint32_t outputPort_ = 0;
    uint64_t wireDoneUs_ = 0;  // when the last byte sent has left the port
    size_t delivered_ = 0;
    uint64_t fullUntilUs_ = 0;
};

// The endpoint installed for one test, and its environment.
class MidiRig {
public:
    MidiRig() : env(clock), endpoint(clock) { cli::midi::installMidiEndpoint(&endpoint); }
    ~MidiRig() { cli::midi::installMidiEndpoint(nullptr); }
    MidiRig(const MidiRig&) = delete;
    MidiRig& operator=(const MidiRig&) = delete;

    RunResult run(std::initializer_list<std::string_view> args);

    FakeClock clock;
    MidiEnvironment env;
    FakeMidiEndpoint endpoint;
};

// A directory of its own, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace velmo::testing
