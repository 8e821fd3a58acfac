// Which endpoint velmo midi goes through, and the endpoint over a MidiLink:
// the velmowdm host's over its socket unless one is installed.
#include "tools/velmo/midi/midi_endpoint.h"

#include <algorithm>
#include <atomic>

#include "platform/ipc/host_midi_link.h"
#include "platform/ipc/runtime_dir.h"

namespace velmo::cli::midi {

namespace {

// The pieces one receive takes from a stream.
constexpr size_t kPiecesPerReceive = 256;
// A send the port took part of is finished: a message cut short would
// swallow what follows. These many waits without progress end it.
constexpr int kStalledWaits = 25;
// With several inputs open, each is waited on this long in turn.
constexpr uint32_t kSliceMs = 10;

// Holds at most one output stream and any number of capture streams on a link it does not own.
// Stream number 0 stands for "no output". The receive buffer and stream lists have no lock, so
// calls on one endpoint must not overlap.
class LinkEndpoint final : public MidiEndpoint {
public:
    explicit LinkEndpoint(::midi::MidiLink& link) : link_(link) {}
    // Closes through link_, so the link must outlive this object.
    ~LinkEndpoint() override {
        closeOutput();
        closeCapture();
    }

    NTSTATUS ports(std::vector<PortInfo>& out) override {
        out.clear();
        std::vector<::midi::PortInfo> found;
        uint64_t now = 0;
        if (const NTSTATUS status = link_.ports(found, now); !NT_SUCCESS(status)) return status;
        // A link that answers but lists no ports is reported as a failure, so success means out
        // has at least one entry.
        if (found.empty()) return STATUS_NO_SUCH_DEVICE;
        for (const ::midi::PortInfo& p : found) out.push_back({p.index, p.name, p.output, p.input});
        return STATUS_SUCCESS;
    }

    uint64_t nowUs() override { return link_.nowUs(); }

    NTSTATUS openOutput(uint32_t port) override {
        // The earlier output goes first, so a failed open leaves no output at all rather than the
        // old one.
        closeOutput();
        uint32_t most = 0;
        const NTSTATUS status = link_.open(port, ::midi::Direction::Render, output_, most);
        if (!NT_SUCCESS(status)) {
            output_ = 0;
            return status;
        }
        maxSendBytes_ = most;
        return STATUS_SUCCESS;
    }

    uint32_t maxSendBytes() override { return maxSendBytes_; }

    // STATUS_TIMEOUT means nothing was queued and the same bytes may be sent again.
    // STATUS_IO_TIMEOUT means part of them was taken, so a repeat would duplicate that part. Empty
    // input succeeds without reaching the link.
    NTSTATUS send(uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t timeoutMs) override {
        if (!output_) return STATUS_INVALID_HANDLE;
        size_t sent = 0;
        int stalled = 0;
        while (sent < bytes.size()) {
            uint32_t accepted = 0;
            const NTSTATUS status = link_.send(output_, timeUs, bytes.subspan(sent), accepted, timeoutMs);
            // Counted before the status is looked at, since a wait that times out may still have
            // taken bytes. If 4 of 10 are accepted, the next pass offers the remaining 6.
            sent += accepted;
            if (status == STATUS_SUCCESS && sent == bytes.size()) break;
            if (status != STATUS_TIMEOUT && !NT_SUCCESS(status)) return status;
            if (sent == 0) return STATUS_TIMEOUT;  // nothing queued: the caller may wait and try again
            // Any progress restarts the count. With a timeoutMs of 100, a port that stops midway
            // is given up after 25 waits, about 2.5 seconds.
            stalled = accepted > 0 ? 0 : stalled + 1;
            if (stalled >= kStalledWaits) return STATUS_IO_TIMEOUT;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS drain(uint32_t timeoutMs) override {
        return output_ ? link_.drain(output_, timeoutMs) : STATUS_INVALID_HANDLE;
    }

    void closeOutput() override {
        if (output_) link_.close(output_);
        output_ = 0;
        maxSendBytes_ = 0;
    }

    // All or nothing: if one port fails to open, those already opened are closed again.
    NTSTATUS openCapture(std::span<const uint32_t> ports) override {
        closeCapture();
        for (const uint32_t port : ports) {
            uint64_t stream = 0;
            uint32_t most = 0;
            const NTSTATUS status = link_.open(port, ::midi::Direction::Capture, stream, most);
            if (!NT_SUCCESS(status)) {
                closeCapture();
                return status;
            }
            inputs_.push_back({port, stream});
        }
        return STATUS_SUCCESS;
    }

    // Appends to out without clearing it. Pieces from several inputs arrive grouped by input, not
    // sorted by time.
    NTSTATUS receive(std::vector<ReceivedBytes>& out, uint32_t timeoutMs) override {
        if (inputs_.empty()) return STATUS_INVALID_HANDLE;
        if (inputs_.size() == 1) return receiveFrom(inputs_.front(), out, timeoutMs);
        // Whatever is there already, then each in turn until the first comes.
        const size_t before = out.size();
        uint32_t waited = 0;
        uint32_t slice = 0;
        for (;;) {
            for (const Input& input : inputs_) {
                const NTSTATUS status = receiveFrom(input, out, slice);
                // STATUS_TIMEOUT is a success code to NT_SUCCESS, so a quiet input does not end
                // the round. On a real error, out keeps what earlier inputs delivered.
                if (!NT_SUCCESS(status)) return status;
                // Adds the time asked for, not the time spent. With two inputs and a timeoutMs of
                // 25, the rounds use slices of 0, 10 and 5, and waited ends at 30.
                waited += slice;
            }
            if (out.size() > before || waited >= timeoutMs) break;
            slice = std::min(kSliceMs, timeoutMs - waited);
        }
        return out.size() > before ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }

    // Covers only the inputs open now, so read it before closeCapture. An input whose counters
    // cannot be read adds nothing.
    uint64_t droppedPackets() override {
        uint64_t dropped = 0;
        for (const Input& input : inputs_) {
            ::midi::Counters counters;
            if (NT_SUCCESS(link_.counters(input.stream, counters))) dropped += counters.packetsDropped + counters.lost;
        }
        return dropped;
    }

    void closeCapture() override {
        for (const Input& input : inputs_) link_.close(input.stream);
        inputs_.clear();
    }

private:
    struct Input {
        uint32_t port = 0;
        uint64_t stream = 0;
    };

    NTSTATUS receiveFrom(const Input& input, std::vector<ReceivedBytes>& out, uint32_t timeoutMs) {
        uint32_t got = 0;
        const NTSTATUS status = link_.receive(input.stream, pieces_, got, timeoutMs);
        if (!NT_SUCCESS(status)) return status;
        // Both the count and each piece's length are capped before they serve as bounds.
        for (uint32_t i = 0; i < got && i < pieces_.size(); ++i) {
            const ::midi::Received& piece = pieces_[i];
            const uint8_t length = std::min<uint8_t>(piece.length, uint8_t(::midi::kMaxReceivedBytes));
            out.push_back({piece.timeUs, input.port, {piece.bytes, piece.bytes + length}});
        }
        return status;
    }

    ::midi::MidiLink& link_;
    uint64_t output_ = 0;
    uint32_t maxSendBytes_ = 0;
    std::vector<Input> inputs_;
    // Allocated once and overwritten by each receive.
    std::vector<::midi::Received> pieces_ = std::vector<::midi::Received>(kPiecesPerReceive);
};

std::atomic<MidiEndpoint*> installed{nullptr};

}  // namespace

// The endpoint keeps a reference, so link must stay alive until the endpoint is destroyed.
std::unique_ptr<MidiEndpoint> endpointOver(::midi::MidiLink& link) { return std::make_unique<LinkEndpoint>(link); }

MidiEndpoint* midiEndpoint() {
    // Looked up on every call, so an installed endpoint wins even after the host's exists, and the
    // host link is not created while one is installed.
    if (MidiEndpoint* endpoint = installed.load()) return endpoint;
    // Kept to the end of the process, as the audio link is: the system
    // closes the sockets at exit.
    static ::midi::MidiLink* link = new ipc::HostMidiLink(ipc::socketPathIn(ipc::runtimeDir()));
    static MidiEndpoint* host = new LinkEndpoint(*link);
    return host;
}

// Takes no ownership: the endpoint must live as long as it may be used. Null brings back the
// host's.
void installMidiEndpoint(MidiEndpoint* endpoint) { installed.store(endpoint); }

}  // namespace velmo::cli::midi
