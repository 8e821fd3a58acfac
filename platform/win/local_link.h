// The kernel in this very process, as a KernelLink: the I/O manager's part
// of a file's life. Interfaces come from the plug-and-play manager; a create
// is a FILE_OBJECT (named by the interface's reference string, owned by the
// requesting process) sent as IRP_MJ_CREATE to the top of its device's
// stack; device control and close are IRPs on it, and the file object is
// freed once its close has completed.
//
// Any thread at passive level; requests wait for their IRP to complete. A
// device that leaves (removal, re-enumeration) orphans the files opened on
// it: their requests fail with STATUS_DEVICE_NOT_CONNECTED and their close
// frees them without an IRP, since the stack they were opened on is gone.
// The link hears nodes through the manager and must not outlive it.
#pragma once

#include <memory>

#include "platform/pnp/manager.h"
#include "platform/win/kernel_link.h"

namespace win {

class LocalKernelLink final : public KernelLink {
public:
    explicit LocalKernelLink(pnp::Manager& manager);
    ~LocalKernelLink() override;  // closes the files still open
    LocalKernelLink(const LocalKernelLink&) = delete;
    LocalKernelLink& operator=(const LocalKernelLink&) = delete;

    NTSTATUS listInterfaces(const GUID* category, std::vector<PublishedInterface>& out) override;
    NTSTATUS create(const std::string& symbolicLink, uint64_t& file) override;
    NTSTATUS createFor(const std::string& symbolicLink, const void* ownerProcess, uint64_t& file) override;
    NTSTATUS deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                           std::span<uint8_t> output, uint32_t& bytesReturned) override;
    NTSTATUS close(uint64_t file) override;
    // Through the manager's interface listeners, on the thread of the change.
    std::unique_ptr<InterfaceWatch> watchInterfaces(InterfaceChangeHandler handler) override;

    size_t openFiles() const;
    // The owner this process's own file objects carry.
    static const void* thisProcess();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace win
