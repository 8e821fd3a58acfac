// The requesting process: the user-mode process on whose behalf the kernel
// runs a request. Mapping pages for user mode (MmMapLockedPagesSpecifyCache)
// and referencing an object by a user handle (ObReferenceObjectByHandle) go
// through it: it owns the user address space and the handle table.
//
// A thread runs for this very process unless it is attached to another
// (AttachedProcess, for the time it serves one of that process's requests).
// This process's views are second mappings of the pool's pages at other
// addresses, so a driver that hands out a kernel address instead of the
// user address, or translates one wrongly, is caught; its handles are those
// of the user-mode services (platform/win), which install their resolver.
//
// Any thread, passive level. Never waits; views are system calls.
#pragma once

#include "platform/km/status.h"

namespace km {

class Process {
public:
    virtual ~Process() = default;

    // Maps `bytes` of the memory file `memoryFile` from `fileOffset` (both
    // whole pages) into the process, shared and writable; the address the
    // process sees it at, or null when it refuses.
    virtual void* mapView(int memoryFile, SIZE_T fileOffset, SIZE_T bytes) = 0;
    // Ends a view mapView gave.
    virtual void unmapView(void* address, SIZE_T bytes) = 0;
    // The object behind one of the process's handles, referenced (see
    // ObReferenceObjectByHandle for the statuses).
    virtual NTSTATUS referenceObjectByHandle(HANDLE handle, PVOID* object) = 0;
};

// The process of the calling thread's request: the attached one, else this
// process. Never null.
Process* currentProcess();
Process& thisProcess();

// How this process's handles become objects; installed by the user-mode
// services. Without one, every handle is invalid.
using HandleResolver = NTSTATUS (*)(HANDLE handle, PVOID* object);
void setHandleResolver(HandleResolver resolver);

// The calling thread runs for `process` for the scope (a server attaches
// the client whose request it carries); scopes nest.
class AttachedProcess {
public:
    explicit AttachedProcess(Process& process);
    ~AttachedProcess();
    AttachedProcess(const AttachedProcess&) = delete;
    AttachedProcess& operator=(const AttachedProcess&) = delete;

private:
    Process* previous_;
};

// Views this process holds now (for tests: every mapping was undone).
size_t liveViews();

}  // namespace km
