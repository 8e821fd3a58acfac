// The rig with user mode on top: the real driver on the simulated device, the
// in-process kernel link installed for this process's user-mode services, and
// between them a link that records every call as the kernel receives it and
// can make the kernel's world look different (more devices, other names, a
// reply changed on its way back). Shared by the devclient and velmo tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/win/kernel_link.h"
#include "platform/win/local_link.h"
#include "tests/support/rig.h"

namespace velmo::testing {

// One call that crossed the link.
struct LinkCall {
    enum class Kind { List, Create, Control, Close } kind;
    std::string symbolicLink;     // Create
    uint32_t ioControlCode = 0;   // Control
    std::vector<uint8_t> input;   // Control: the header
    std::vector<uint8_t> output;  // Control: the output buffer as it went in
};

class RecordingLink final : public win::KernelLink {
public:
    explicit RecordingLink(win::KernelLink& inner) : inner_(inner) {}

    // Listed ahead of the kernel's own interfaces.
    std::vector<win::PublishedInterface> extraFirst;
    // Applied to every listing before the client sees it.
    std::function<void(std::vector<win::PublishedInterface>&)> editListing;
    // Applied to the output of a successful control request before the client sees it.
    std::function<void(std::span<uint8_t> output)> editReply;

    std::vector<LinkCall> calls;
    size_t controlCount() const;
    std::vector<LinkCall> controls() const;
    std::vector<std::string> created() const;

    NTSTATUS listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) override;
    NTSTATUS create(const std::string& symbolicLink, uint64_t& file) override;
    NTSTATUS deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                           std::span<uint8_t> output, uint32_t& bytesReturned) override;
    NTSTATUS close(uint64_t file) override;
    // Device changes pass through unrecorded, so a client's watcher hears them.
    std::unique_ptr<win::InterfaceWatch> watchInterfaces(win::InterfaceChangeHandler handler) override {
        return inner_.watchInterfaces(std::move(handler));
    }

private:
    win::KernelLink& inner_;
};

// Started on construction; installed as this process's link while it lives.
class ClientRig {
public:
    explicit ClientRig(device::Config config = {});
    ~ClientRig();

    Rig& rig() { return rig_; }
    device::SimulatedDevice& device() { return rig_.device(); }
    RecordingLink& link() { return *recording_; }
    NTSTATUS startStatus() const { return started_; }

private:
    Rig rig_;
    NTSTATUS started_;
    std::unique_ptr<win::LocalKernelLink> local_;
    std::unique_ptr<RecordingLink> recording_;
};

// The property id and verb of a recorded IOCTL_KS_PROPERTY header.
uint32_t propertyId(const LinkCall& call);
uint32_t propertyVerb(const LinkCall& call);

}  // namespace velmo::testing
