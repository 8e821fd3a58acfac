// Memory descriptor lists and their mappings; see mdl.h.
#include "platform/km/mdl.h"

#include "platform/km/pool.h"

namespace {

// Describes buffers by page and offset and maps their pages for the kernel or into a process. An
// MDL is allocated, built for non-paged pool, mapped, unmapped and then freed, and its flags and
// userView record how far it has come so that a step out of order stops the process.
constexpr ULONG kMdlTag = km::tag("Mdl ");

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) km::bugCheck("IoAllocateMdl", "called above DISPATCH_LEVEL");
    if (length == 0) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (!mdl) return nullptr;
    *mdl = MDL{};
    const auto address = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Size = CSHORT(sizeof(MDL));
    // The address is split at the page boundary: 0x12345 gives a StartVa of 0x12000 and a
    // ByteOffset of 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~uintptr_t(PAGE_SIZE - 1));
    mdl->ByteOffset = ULONG(address & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    if (irp) {
        if (!secondaryBuffer) {
            irp->MdlAddress = mdl;
        } else {
            PMDL* link = &irp->MdlAddress;
            while (*link) link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    if (!mdl) km::bugCheck("IoFreeMdl", "null MDL");
    if (mdl->userView) km::bugCheck("IoFreeMdl", "MDL freed while its pages are mapped into a process");
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    if (!mdl) km::bugCheck("MmBuildMdlForNonPagedPool", "null MDL");
    // Non-paged pool is already addressable by the kernel, so the mapped address is simply the
    // original one. The flag set next is what MmMapLockedPagesSpecifyCache insists on.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG) {
    constexpr const char* kCall = "MmMapLockedPagesSpecifyCache";
    if (!mdl) km::bugCheck(kCall, "null MDL");
    if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) km::bugCheck(kCall, "MDL describes no locked pages");
    if (accessMode == KernelMode) {
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return mdl->MappedSystemVa;
    }
    if (KeGetCurrentIrql() > APC_LEVEL) km::bugCheck(kCall, "user mapping above APC_LEVEL");
    auto fail = [&]() -> PVOID {
        if (bugCheckOnFailure) km::bugCheck(kCall, "the pages cannot be mapped into the process");
        return nullptr;
    };
    // One user mapping per MDL: MmUnmapLockedPages names the MDL, not the view.
    if (mdl->userView) return fail();
    km::pool::PageBacking backing;
    // Succeeds only if one live page-backed pool block holds the whole range. The result is
    // widened to whole pages: 0x2000 bytes starting 0x1010 into a block need 0x3000 bytes of view.
    if (!km::pool::findPages(mdl->MappedSystemVa, mdl->ByteCount, backing)) return fail();
    km::Process* process = km::currentProcess();
    void* view = process->mapView(backing.memoryFile, backing.fileOffset, backing.bytes);
    if (!view) return fail();
    // The view begins at a page boundary, so the offset within the first page is added back.
    PVOID user = static_cast<PUCHAR>(view) + mdl->ByteOffset;
    // The requested address is compared only after mapping, so a view that landed elsewhere has to
    // be undone before failing.
    if (requestedAddress && requestedAddress != user) {
        process->unmapView(view, backing.bytes);
        return fail();
    }
    mdl->userView = view;
    mdl->userViewBytes = backing.bytes;
    mdl->Process = process;
    return user;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    constexpr const char* kCall = "MmUnmapLockedPages";
    if (!mdl) km::bugCheck(kCall, "null MDL");
    if (baseAddress == mdl->MappedSystemVa && !mdl->userView) {
        mdl->MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
        return;
    }
    // The address must be the one the mapping call returned, offset included, not the start of the
    // view.
    if (!mdl->userView || baseAddress != static_cast<PUCHAR>(mdl->userView) + mdl->ByteOffset)
        km::bugCheck(kCall, "address is not where the MDL is mapped");
    if (KeGetCurrentIrql() > APC_LEVEL) km::bugCheck(kCall, "user unmapping above APC_LEVEL");
    // Undone in the process that holds the view, whichever thread closes it.
    static_cast<km::Process*>(mdl->Process)->unmapView(mdl->userView, mdl->userViewBytes);
    // Clearing the view lets the MDL be freed or mapped again.
    mdl->userView = nullptr;
    mdl->userViewBytes = 0;
    mdl->Process = nullptr;
}
