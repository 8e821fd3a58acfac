// The user-mode programs' link to the velmowdm host process: a KernelLink
// over the host's socket. Listing the interfaces is one short connection per
// call (so it always shows the devices present now); each open file object
// is a connection of its own, which the host closes in the driver when it
// ends, however this process ends.
//
// Any thread may call; requests on one file are carried one at a time, in
// the order they come. Every wait is bounded by the link's timeout: a host
// that does not answer in time loses the connection (and so the file). The
// host must be this user's or root's, else nothing is sent. A host that is
// busy (at its connection limit) is asked again for a few seconds before
// the call gives STATUS_DEVICE_BUSY.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/host_connection.h"
#include "platform/win/kernel_link.h"

namespace ipc {

class HostLink final : public win::KernelLink {
public:
    explicit HostLink(std::string socketPath, int timeoutMs = 30000);
    ~HostLink() override;  // hangs up every file still open
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    NTSTATUS listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) override;
    NTSTATUS create(const std::string& symbolicLink, uint64_t& file) override;
    NTSTATUS deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                           std::span<uint8_t> output, uint32_t& bytesReturned) override;
    NTSTATUS close(uint64_t file) override;
    // A connection of its own that watches the host's devices, read by a
    // thread of its own; null when no host answers.
    std::unique_ptr<win::InterfaceWatch> watchInterfaces(win::InterfaceChangeHandler handler) override;

    const std::string& socketPath() const { return socketPath_; }
    size_t openFiles() const;

private:
    std::shared_ptr<HostConnection> find(uint64_t file) const;

    std::string socketPath_;
    int timeoutMs_;
    mutable std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<HostConnection>> files_;
    uint64_t nextFile_ = 1;
};

}  // namespace ipc
