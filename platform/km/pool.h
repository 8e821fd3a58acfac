// The kernel pool: tagged allocations with books, and a switch that fails the
// Nth allocation. Tests use the books to prove that a start or stop path frees
// what it took and that the streaming path allocates nothing, and the switch to
// prove that every allocation failure gives the status the caller promises.
//
// Allocating or freeing paged memory above APC_LEVEL stops the process, as does
// freeing a pointer the pool did not hand out or freeing it twice.
#pragma once

#include <cstddef>
#include <new>

#include "platform/com/types.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

namespace km {

// A pool tag as the four characters appear in memory: tag("PcCr").
consteval ULONG tag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

namespace pool {

struct Books {
    SIZE_T liveAllocations = 0;
    SIZE_T liveBytes = 0;
    uint64_t allocationsMade = 0;  // every successful allocation since the process began
    uint64_t allocationsFailed = 0;
};

Books books();
SIZE_T liveAllocationsWithTag(ULONG tag);

// Makes the nth allocation from now fail (1 = the next one); 0 disarms.
void failAllocation(uint64_t nth);
// Whether an armed failure has fired since it was armed, and the tag of the
// allocation it failed (for messages).
bool failureFired();
ULONG failedTag();

// Calls `visit(tag, size, type)` for every live allocation (for leak reports).
void forEachLive(void (*visit)(ULONG tag, SIZE_T size, POOL_TYPE type, void* context), void* context);

// Where the pages under a range of a live block lie, for mapping them a
// second time. Blocks of a page or more of non-paged pool have pages of their
// own (see pool.cpp); others, paged pool and ranges that leave their block
// have none.
struct PageBacking {
    int memoryFile = -1;        // the block's pages' file (owned by the pool)
    SIZE_T fileOffset = 0;      // of the range's first page in that file
    void* firstPage = nullptr;  // the range's first page in the pool's view
    SIZE_T bytes = 0;           // whole pages covering the range
};
bool findPages(const void* address, SIZE_T length, PageBacking& backing);

}  // namespace pool

// Base of every kernel object allocated with `new (pool type, tag) T(...)`:
// zeroed non-paged memory from the pool, null on failure (the constructor is
// then not run), and `delete` returns it to the pool.
struct PoolObject {
    static void* operator new(std::size_t size, POOL_TYPE type, ULONG tag) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, POOL_TYPE, ULONG) noexcept;
    // Plain new is not for kernel objects.
    static void* operator new(std::size_t) = delete;
};

}  // namespace km
