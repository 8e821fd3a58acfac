// Which link this process's handles go through: the installed one, else the
// velmowdm host's, found the first time it is needed. Any thread.
#include "platform/win/kernel_link.h"

#include <atomic>

#include "platform/ipc/host_link.h"
#include "platform/ipc/runtime_dir.h"

namespace win {

namespace {

std::atomic<KernelLink*> installed{nullptr};

KernelLink* hostLink() {
    // Kept to the end of the process: handles may still be closed by static
    // destructors, and the system closes the sockets at exit anyway.
    static KernelLink* link = new ipc::HostLink(ipc::socketPathIn(ipc::runtimeDir()));
    return link;
}

}  // namespace

KernelLink* kernelLink() {
    if (KernelLink* link = installed.load()) return link;
    return hostLink();
}

void installKernelLink(KernelLink* link) { installed.store(link); }

}  // namespace win
