// Memory descriptor lists and the mapping of their pages: what a driver uses
// to let a user-mode client see a buffer of its own without copying.
//
// An MDL describes a range of virtual memory. Built for non-paged pool, it
// can be mapped for the kernel (the pool's own address) or into the
// requesting process (km::currentProcess) at an address of that process:
// here a second mapping of the pool block's pages, so both views see the
// same bytes at different addresses. Only blocks of a page or more have
// pages of their own (platform/km/pool.h); a user mapping of anything else
// fails as an out-of-resources mapping does.
//
// MDLs come from the pool (tag "Mdl "), so the books show one left behind.
// IoAllocateMdl, MmBuildMdlForNonPagedPool: up to DISPATCH_LEVEL; user
// mappings and their undoing: at most APC_LEVEL. Freeing an MDL that is
// still mapped into a process, or unmapping at an address the MDL was not
// mapped at, stops the process with a message.
#pragma once

#include "platform/km/io.h"
#include "platform/km/process.h"

using CSHORT = int16_t;

inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline constexpr ULONG PAGE_SIZE = 4096;

struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;         // the process the pages are mapped into, while a user mapping exists
    PVOID MappedSystemVa;  // the kernel address of the described range, once built
    PVOID StartVa;         // the page the range starts in
    ULONG ByteCount;
    ULONG ByteOffset;  // of the range within its first page
    // The user mapping: where the view lies and how long it is.
    PVOID userView;
    SIZE_T userViewBytes;
};

// Null when out of memory or for a zero length. With `irp`, the MDL becomes
// the packet's MdlAddress (not secondary) or the last of its chain (secondary).
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);

// KernelMode: the range's kernel address. UserMode: the range's address in
// the requesting process, or null when it cannot be mapped there
// (`bugCheckOnFailure` then stops the process instead). `requestedAddress`
// null lets the process choose; otherwise the view is made there or not at all.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset; }
