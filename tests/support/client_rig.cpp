// The recording link and the client rig; see client_rig.h.
#include "tests/support/client_rig.h"

#include <cstring>

namespace velmo::testing {

// Lists, creates, control requests and closes are noted in `calls` before they go to the inner
// link, so a call the kernel refuses is on record too. On the way back, listings and successful
// replies can be altered by the test's hooks. The rig starts the driver first, then stacks the
// recording link on the local one and installs it for the process. The property helpers read the
// recorded headers afterwards.
size_t RecordingLink::controlCount() const { return controls().size(); }

std::vector<LinkCall> RecordingLink::controls() const {
    std::vector<LinkCall> out;
    for (const LinkCall& call : calls)
        if (call.kind == LinkCall::Kind::Control) out.push_back(call);
    return out;
}

std::vector<std::string> RecordingLink::created() const {
    std::vector<std::string> out;
    for (const LinkCall& call : calls)
        if (call.kind == LinkCall::Kind::Create) out.push_back(call.symbolicLink);
    return out;
}

NTSTATUS RecordingLink::listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) {
    calls.push_back({LinkCall::Kind::List, {}, 0, {}, {}});
    std::vector<win::PublishedInterface> real;
    const NTSTATUS status = inner_.listInterfaces(category, real);
    // A failed listing leaves `out` as the caller gave it: neither the extras nor the edit hook
    // apply.
    if (!NT_SUCCESS(status)) return status;
    out.clear();
    for (const win::PublishedInterface& extra : extraFirst)
        if (category == nullptr || extra.category == *category) out.push_back(extra);
    out.insert(out.end(), real.begin(), real.end());
    if (editListing) editListing(out);
    return status;
}

NTSTATUS RecordingLink::create(const std::string& symbolicLink, uint64_t& file) {
    calls.push_back({LinkCall::Kind::Create, symbolicLink, 0, {}, {}});
    return inner_.create(symbolicLink, file);
}

NTSTATUS RecordingLink::deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                                      std::span<uint8_t> output, uint32_t& bytesReturned) {
    // The output is copied before the inner call, so the record shows what the client sent, not
    // the reply.
    calls.push_back(
        {LinkCall::Kind::Control, {}, ioControlCode, {input.begin(), input.end()}, {output.begin(), output.end()}});
    const NTSTATUS status = inner_.deviceControl(file, ioControlCode, input, output, bytesReturned);
    if (NT_SUCCESS(status) && editReply) editReply(output);
    return status;
}

NTSTATUS RecordingLink::close(uint64_t file) {
    calls.push_back({LinkCall::Kind::Close, {}, 0, {}, {}});
    return inner_.close(file);
}

ClientRig::ClientRig(device::Config config) : rig_(std::move(config)) {
    started_ = rig_.start();
    local_ = std::make_unique<win::LocalKernelLink>(rig_.machine().pnp());
    recording_ = std::make_unique<RecordingLink>(*local_);
    win::installKernelLink(recording_.get());
}

ClientRig::~ClientRig() {
    // The process must let go of the link before it is destroyed. The recording link refers to the
    // local one, so it goes first.
    win::installKernelLink(nullptr);
    recording_.reset();
    local_.reset();
}

namespace {
uint32_t headerWord(const LinkCall& call, size_t offset) {
    uint32_t word = 0;
    // An input too short to hold the word gives 0, the same as a word that is really 0.
    if (call.input.size() >= offset + 4) std::memcpy(&word, call.input.data() + offset, 4);
    return word;
}
}  // namespace

// KSPROPERTY starts with the 16-byte set GUID; the id follows at 16 and the flags, which hold the
// verb, at 20.
uint32_t propertyId(const LinkCall& call) { return headerWord(call, 16); }
uint32_t propertyVerb(const LinkCall& call) { return headerWord(call, 20); }

}  // namespace velmo::testing
