// How user-mode device calls reach a kernel: the seam below platform/win.
//
// A KernelLink lists the device interfaces the kernel published and carries
// create, device control and close for file objects. Two implementations:
// the kernel in this very process (LocalKernelLink, local_link.h: tests, and
// the host process itself), and the velmowdm host process over its local
// socket (ipc::HostLink). The user-mode services pick the link installed in
// the process (win::installKernelLink), else the host's under
// VELMO_RUNTIME_DIR (see ipc::runtimeDir).
//
// Links are called from any thread, synchronously; they never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/km/status.h"

namespace win {

struct PublishedInterface {
    GUID category;
    std::string symbolicLink;  // what CreateFileA opens
    std::string instanceId;    // the device node's instance id
    std::string serviceName;   // the driver service of the device node
};

// A published interface that arrived or went, as user mode hears of it.
struct InterfaceChange {
    bool arrived = false;
    GUID category{};
    std::string symbolicLink;
};
using InterfaceChangeHandler = std::function<void(const InterfaceChange&)>;

// Held while changes are wanted; its destruction waits for a call to the
// handler in progress, so the handler's owner may go right after.
class InterfaceWatch {
public:
    virtual ~InterfaceWatch() = default;
};

class KernelLink {
public:
    virtual ~KernelLink() = default;

    // Interfaces present now, optionally of one category.
    virtual NTSTATUS listInterfaces(const GUID* category, std::vector<PublishedInterface>& out) = 0;

    // One file object per open: an id the link chooses, never 0.
    virtual NTSTATUS create(const std::string& symbolicLink, uint64_t& file) = 0;
    // The same for a file object that belongs to another process (the host
    // serving a client): `ownerProcess` identifies that process to the
    // kernel. Links that serve only their own process ignore it.
    virtual NTSTATUS createFor(const std::string& symbolicLink, const void* ownerProcess, uint64_t& file) {
        (void)ownerProcess;
        return create(symbolicLink, file);
    }
    // One request: `input` is the driver's to read, `output` is the value
    // buffer the driver reads (a SET) and writes (a GET); what it leaves
    // there is the caller's after the call, success or not. The status, and
    // in `bytesReturned` the bytes of output the driver says it produced.
    virtual NTSTATUS deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                                   std::span<uint8_t> output, uint32_t& bytesReturned) = 0;
    // The file is gone for the caller once this returns, whatever the status.
    virtual NTSTATUS close(uint64_t file) = 0;

    // Calls `handler` for every interface change from now on, in order, on
    // the thread that made the change or one of the link's own; never with
    // a lock of the caller's held. Null when the link cannot tell.
    virtual std::unique_ptr<InterfaceWatch> watchInterfaces(InterfaceChangeHandler handler) {
        (void)handler;
        return nullptr;
    }
};

// The link of this process: the installed one, else the link to the host
// process (made on first use; its calls fail with STATUS_DEVICE_NOT_CONNECTED
// while no host runs). Never null.
KernelLink* kernelLink();
// Installs `link` (not owned; null goes back to the host's link). Handles
// keep the link they were opened through, which must outlive them.
void installKernelLink(KernelLink* link);

// The user-mode error a failed request's status becomes (GetLastError after DeviceIoControl).
DWORD errorForStatus(NTSTATUS status);

}  // namespace win
