// The fake MIDI endpoint and its environment; see fake_midi_endpoint.h.
#include "tests/velmo_midi/fake_midi_endpoint.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "tools/velmo/app.h"

namespace velmo::testing {

namespace {
// MIDI sends 31,250 bits a second and ten bits for each byte, so a byte takes 320 us. send() uses
// this to work out when the port falls silent, and drain() waits for that moment.
constexpr uint64_t kWireUsPerByte = 320;
}

// Both streams are emptied after they are copied, so each result holds only the text written since
// the previous take.
RunResult MidiEnvironment::take(int code) {
    RunResult result{code, out_.str(), err_.str()};
    out_.str("");
    err_.str("");
    return result;
}

std::vector<uint8_t> FakeMidiEndpoint::sentStream() const {
    std::vector<uint8_t> all;
    for (const SentBytes& s : sent) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
}

NTSTATUS FakeMidiEndpoint::ports(std::vector<cli::midi::PortInfo>& out) {
    calls.push_back("ports");
    if (NT_SUCCESS(portsStatus)) out = portList;
    return portsStatus;
}

// The call and the port are recorded even when openStatus is a failure. Later sends are stamped
// with this port.
NTSTATUS FakeMidiEndpoint::openOutput(uint32_t port) {
    calls.push_back("openOutput " + std::to_string(port));
    outputPort_ = port;
    return openStatus;
}

NTSTATUS FakeMidiEndpoint::send(uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t timeoutMs) {
    if (bytes.empty() || bytes.size() > maxSend) return STATUS_INVALID_PARAMETER;
    // A nonzero fullUntilUs_ also marks the window as used; otherwise the unchanged send count
    // would open it again after it ended. With fullAfterSends 2 and fullForUs 5000, the third send
    // at 1000000 is refused until 1005000.
    if (fullAfterSends && sent.size() == *fullAfterSends && fullUntilUs_ == 0) fullUntilUs_ = clock_.nowUs + fullForUs;
    if (full || clock_.nowUs < fullUntilUs_) {
        // A refused send spends its whole timeout on the clock, which is how a retrying caller
        // gets past the window.
        clock_.nowUs += uint64_t{timeoutMs} * 1000;
        return STATUS_TIMEOUT;
    }
    sent.push_back({timeUs, clock_.nowUs, outputPort_, {bytes.begin(), bytes.end()}});
    // Bytes start after those already queued, and not before their presentation time or the call.
    // Two 3-byte sends, both for 1000000, finish at 1000960 and 1001920.
    wireDoneUs_ = std::max({wireDoneUs_, timeUs, clock_.nowUs}) + bytes.size() * kWireUsPerByte;
    return STATUS_SUCCESS;
}

NTSTATUS FakeMidiEndpoint::drain(uint32_t timeoutMs) {
    const uint64_t limit = clock_.nowUs + uint64_t{timeoutMs} * 1000;
    if (wireDoneUs_ <= limit) {
        clock_.nowUs = std::max(clock_.nowUs, wireDoneUs_);
        return STATUS_SUCCESS;
    }
    clock_.nowUs = limit;
    return STATUS_TIMEOUT;
}

NTSTATUS FakeMidiEndpoint::openCapture(std::span<const uint32_t> ports) {
    std::string call = "openCapture";
    for (const uint32_t p : ports) call += " " + std::to_string(p);
    calls.push_back(call);
    return openStatus;
}

// Waits for the next scripted packet, the failure or the timeout. Packets are appended to `out`,
// and delivered_ only moves forward, so none comes twice.
NTSTATUS FakeMidiEndpoint::receive(std::vector<cli::midi::ReceivedBytes>& out, uint32_t timeoutMs) {
    const uint64_t limit = clock_.nowUs + uint64_t{timeoutMs} * 1000;
    if (delivered_ == incoming.size() || incoming[delivered_].timeUs > limit) {
        if (failAtUs && *failAtUs <= limit) {
            clock_.nowUs = std::max(clock_.nowUs, *failAtUs);
            return STATUS_DEVICE_REMOVED;
        }
        clock_.nowUs = limit;
        return STATUS_TIMEOUT;
    }
    clock_.nowUs = std::max(clock_.nowUs, incoming[delivered_].timeUs);
    // Once the clock has reached failAtUs, the failure wins over input that is also due.
    if (failAtUs && *failAtUs <= clock_.nowUs) return STATUS_DEVICE_REMOVED;
    while (delivered_ < incoming.size() && incoming[delivered_].timeUs <= clock_.nowUs)
        out.push_back(incoming[delivered_++]);
    return STATUS_SUCCESS;
}

// Entries are running totals, not increments, and the last one reached wins, so `drops` must be in
// time order.
uint64_t FakeMidiEndpoint::droppedPackets() {
    uint64_t count = 0;
    for (const auto& [at, total] : drops)
        if (at <= clock_.nowUs) count = total;
    return count;
}

// Only the output starts afresh with each run; the clock, sent bytes and recorded calls carry
// over.
RunResult MidiRig::run(std::initializer_list<std::string_view> args) {
    const std::vector<std::string_view> list(args);
    return env.take(cli::run(list, env));
}

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable string. path_ stays empty
    // if it fails, and the destructor then removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-midi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmo::testing
