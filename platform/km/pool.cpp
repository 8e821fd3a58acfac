// The pool keeps every live block on one list behind a header that records tag,
// size and type; the books are sums over that list. A header with a bad magic
// means the pointer did not come from here, or was freed already.
#include "platform/km/pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/km/irql.h"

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
};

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
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
    if (!header) return nullptr;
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
        evicted = quarantine[quarantineNext];
        quarantine[quarantineNext] = header;
        quarantineNext = (quarantineNext + 1) % kQuarantine;
    }
    std::free(evicted);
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
