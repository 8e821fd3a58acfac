// The pool keeps every live block on one list behind a header that records tag,
// size and type; the books are sums over that list. A header with a bad magic
// means the pointer did not come from here, or was freed already.
//
// Non-paged blocks of a page or more are whole pages of their own, as the
// system's large pool allocations are: pages of an anonymous shared-memory
// file (memfd), the header alone in the page before the block and an
// inaccessible guard page after it. A memory descriptor list can then map the
// same pages a second time, into a process (platform/km/mdl.h), and an
// overrun past the block's pages faults at once. Under AddressSanitizer the
// slack between the block's end and its last page's end is poisoned too.
// When no memory file can be made (descriptors exhausted), such a block comes
// from the C heap like a small one and simply cannot be mapped.
#include "platform/km/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/km/irql.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_POOL_ASAN 1
#endif
#endif
#ifdef VELMO_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint64_t kLiveMagic = 0x4C4F4F50'4556494Cull;  // "LIVEPOOL"
constexpr uint64_t kFreedMagic = 0x4C4F4F50'44454546ull;

struct alignas(16) Header {
    uint64_t magic;
    ULONG tag;
    POOL_TYPE type;
    SIZE_T size;
    Header* previous;
    Header* next;
    int memoryFile;      // the file of a live block's pages, else -1
    SIZE_T regionBytes;  // header page, block pages and guard page; 0 for a block from the C heap
};

constexpr SIZE_T kPage = 4096;

SIZE_T roundUpToPages(SIZE_T bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// A block of a page or more on pages of its own; null when the system gives none.
Header* allocatePages(SIZE_T size) {
    const SIZE_T blockBytes = roundUpToPages(size);
    const SIZE_T regionBytes = kPage + blockBytes + kPage;
    const int file = ::memfd_create("velmo-pool", MFD_CLOEXEC);
    if (file < 0) return nullptr;
    if (::ftruncate(file, off_t(kPage + blockBytes)) != 0) {
        ::close(file);
        return nullptr;
    }
    // Reserve the whole region inaccessible, then lay the file over all but the guard page.
    void* region = ::mmap(nullptr, regionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        ::close(file);
        return nullptr;
    }
    if (::mmap(region, kPage + blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, 0) == MAP_FAILED) {
        ::munmap(region, regionBytes);
        ::close(file);
        return nullptr;
    }
    auto* header = reinterpret_cast<Header*>(static_cast<char*>(region) + kPage) - 1;
    header->memoryFile = file;
    header->regionBytes = regionBytes;
#ifdef VELMO_POOL_ASAN
    if (blockBytes > size) ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(header + 1) + size, blockBytes - size);
#endif
    return header;
}

// A freed block's file goes at once (its pages stay mapped while it waits in
// quarantine), so blocks waiting there hold no descriptors.
void closeFile(Header* header) {
    if (header->memoryFile < 0) return;
    ::close(header->memoryFile);
    header->memoryFile = -1;
}

void release(Header* header) {
    if (!header) return;
    if (header->regionBytes == 0) {
        std::free(header);
        return;
    }
    char* region = reinterpret_cast<char*>(header + 1) - kPage;
#ifdef VELMO_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(region + kPage, header->regionBytes - 2 * kPage);
#endif
    closeFile(header);
    ::munmap(region, header->regionBytes);
}

std::mutex booksLock;
Header* liveHead = nullptr;
SIZE_T liveCount = 0;
SIZE_T liveBytes = 0;
uint64_t made = 0;
uint64_t failed = 0;
// Freed blocks wait here before going back to the C heap: the heap reuses the
// first bytes of a freed block, so without this a second free of a block would
// read memory no longer ours and misreport it as foreign.
constexpr int kQuarantine = 64;
Header* quarantine[kQuarantine] = {};
int quarantineNext = 0;
std::atomic<uint64_t> failCountdown{0};
std::atomic<bool> fired{false};
std::atomic<ULONG> lastFailedTag{0};

bool isPaged(POOL_TYPE type) { return type == PagedPool; }

bool shouldFail() {
    uint64_t remaining = failCountdown.load();
    while (remaining != 0) {
        if (failCountdown.compare_exchange_weak(remaining, remaining - 1)) {
            if (remaining == 1) {
                fired.store(true);
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
    if (isPaged(type)) km::requirePagedAccess("ExAllocatePoolWithTag(PagedPool)");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) km::bugCheck("ExAllocatePoolWithTag", "called above DISPATCH_LEVEL");
    if (shouldFail()) {
        lastFailedTag.store(tag);
        std::lock_guard lock(booksLock);
        ++failed;
        return nullptr;
    }
    Header* header = !isPaged(type) && size >= kPage ? allocatePages(size) : nullptr;
    if (!header) {
        header = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
        if (!header) return nullptr;
        header->memoryFile = -1;
        header->regionBytes = 0;
    }
    header->magic = kLiveMagic;
    header->tag = tag;
    header->type = type;
    header->size = size;
    header->previous = nullptr;
    {
        std::lock_guard lock(booksLock);
        header->next = liveHead;
        if (liveHead) liveHead->previous = header;
        liveHead = header;
        ++liveCount;
        liveBytes += size;
        ++made;
    }
    return header + 1;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) { return ExAllocatePoolWithTag(type, size, km::tag("None")); }

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (!block) km::bugCheck("ExFreePool", "null block");
    auto* header = static_cast<Header*>(block) - 1;
    Header* evicted;
    {
        // Checked under the lock so another free cannot evict this block meanwhile.
        std::lock_guard lock(booksLock);
        if (header->magic == kFreedMagic) km::bugCheck("ExFreePool", "block freed twice");
        if (header->magic != kLiveMagic) km::bugCheck("ExFreePool", "block not allocated from the pool");
        if (tag != 0 && header->tag != tag) km::bugCheck("ExFreePoolWithTag", "tag does not match the allocation");
        if (isPaged(header->type)) km::requirePagedAccess("ExFreePool(PagedPool)");
        if (header->previous)
            header->previous->next = header->next;
        else
            liveHead = header->next;
        if (header->next) header->next->previous = header->previous;
        --liveCount;
        liveBytes -= header->size;
        header->magic = kFreedMagic;
        closeFile(header);
        evicted = quarantine[quarantineNext];
        quarantine[quarantineNext] = header;
        quarantineNext = (quarantineNext + 1) % kQuarantine;
    }
    release(evicted);
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

namespace km {

namespace pool {

Books books() {
    std::lock_guard lock(booksLock);
    return Books{liveCount, liveBytes, made, failed};
}

SIZE_T liveAllocationsWithTag(ULONG t) {
    std::lock_guard lock(booksLock);
    SIZE_T count = 0;
    for (Header* h = liveHead; h; h = h->next) count += h->tag == t;
    return count;
}

void failAllocation(uint64_t nth) {
    fired.store(false);
    failCountdown.store(nth);
}

bool failureFired() { return fired.load(); }
ULONG failedTag() { return lastFailedTag.load(); }

void forEachLive(void (*visit)(ULONG, SIZE_T, POOL_TYPE, void*), void* context) {
    std::lock_guard lock(booksLock);
    for (Header* h = liveHead; h; h = h->next) visit(h->tag, h->size, h->type, context);
}

bool findPages(const void* address, SIZE_T length, PageBacking& backing) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard lock(booksLock);
    for (Header* h = liveHead; h; h = h->next) {
        if (h->memoryFile < 0) continue;
        const auto start = reinterpret_cast<uintptr_t>(h + 1);
        if (at < start || at - start > h->size || length > h->size - (at - start)) continue;
        const SIZE_T offsetInBlock = (at - start) / kPage * kPage;
        backing.memoryFile = h->memoryFile;
        backing.fileOffset = kPage + offsetInBlock;
        backing.firstPage = reinterpret_cast<void*>(start + offsetInBlock);
        backing.bytes = roundUpToPages((at - start) + length) - offsetInBlock;
        return true;
    }
    return false;
}

}  // namespace pool

void* PoolObject::operator new(std::size_t size, POOL_TYPE type, ULONG t) noexcept {
    void* block = ExAllocatePoolWithTag(type, size, t);
    if (block) std::memset(block, 0, size);
    return block;
}

void PoolObject::operator delete(void* block) noexcept {
    if (block) ExFreePool(block);
}

void PoolObject::operator delete(void* block, POOL_TYPE, ULONG) noexcept {
    if (block) ExFreePool(block);
}

}  // namespace km
