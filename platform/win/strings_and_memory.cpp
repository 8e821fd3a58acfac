// CompareStringA and the local heap. Any thread. Local blocks are counted
// (and known), so LocalFree can refuse a pointer it never handed out and
// tests can see a caller free what it took.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/win/ascii.h"
#include "platform/win/inspect.h"
#include "platform/win/windows.h"

namespace {

// Byte-wise text helpers, and an allocator that keeps a book of its blocks. LocalAlloc enters each
// block in a shared set, LocalFree frees only what it can take out of that set, and
// localBlockCount reads its size, all under one mutex. Both conversion calls go through
// convertCodeUnits, which checks, counts and copies, while their lambdas map a single unit.
struct LocalHeap {
    std::mutex lock;
    std::set<void*> blocks;
};

// Never deleted, so blocks can still be freed while statics are being destroyed.
LocalHeap& heap() {
    static LocalHeap* instance = new LocalHeap;
    return *instance;
}

}  // namespace

int CompareStringA(LCID, DWORD flags, LPCSTR string1, int count1, LPCSTR string2, int count2) {
    if (!string1 || !string2 || count1 < -1 || count2 < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~NORM_IGNORECASE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A count of -1 means the string ends at its NUL; any other count is taken as given, so
    // embedded NULs are compared too.
    const size_t length1 = count1 == -1 ? std::strlen(string1) : size_t(count1);
    const size_t length2 = count2 == -1 ? std::strlen(string2) : size_t(count2);
    const bool fold = (flags & NORM_IGNORECASE) != 0;
    const size_t common = length1 < length2 ? length1 : length2;
    int order = 0;
    for (size_t i = 0; i < common && order == 0; ++i) {
        // Unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
        unsigned char a = static_cast<unsigned char>(string1[i]);
        unsigned char b = static_cast<unsigned char>(string2[i]);
        if (fold) {
            a = win::detail::foldCase(a);
            b = win::detail::foldCase(b);
        }
        order = a < b ? -1 : a > b ? 1 : 0;
    }
    // When the common part is equal the shorter string comes first: "ab" against "abc" ties over 2
    // bytes, then 2 < 3 gives CSTR_LESS_THAN.
    if (order == 0) order = length1 < length2 ? -1 : length1 > length2 ? 1 : 0;
    SetLastError(ERROR_SUCCESS);
    return order < 0 ? CSTR_LESS_THAN : order > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~UINT(LMEM_FIXED | LMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A block of no bytes is still a block of its own, as the system gives one.
    void* block = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LocalHeap& h = heap();
    // The insert allocates and may throw; the block is then freed, so none is handed out that
    // LocalFree would not know.
    try {
        std::lock_guard guard(h.lock);
        h.blocks.insert(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return block;
}

HLOCAL LocalFree(HLOCAL memory) {
    if (!memory) {
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    LocalHeap& h = heap();
    {
        // The entry must go before the memory does. Once freed, the address may be given to
        // another thread's LocalAlloc, and a late erase would remove that new block's entry.
        std::lock_guard guard(h.lock);
        if (!h.blocks.erase(memory)) {
            SetLastError(ERROR_INVALID_HANDLE);
            // Failure returns the pointer itself, success returns null.
            return memory;
        }
    }
    std::free(memory);
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

namespace win {

size_t localBlockCount() {
    LocalHeap& h = heap();
    std::lock_guard guard(h.lock);
    return h.blocks.size();
}

}  // namespace win

LPSTR CharLowerA(LPSTR text) {
    // Values below 0x10000 are taken as a character and never dereferenced, which covers null as
    // well. Anything else is a string, changed in place up to its NUL.
    const auto value = reinterpret_cast<uintptr_t>(text);
    // One character travels in the low word of the "pointer".
    if (value >> 16 == 0) return reinterpret_cast<LPSTR>(uintptr_t(win::detail::foldCase(UCHAR(value))));
    for (char* c = text; *c; ++c) *c = char(win::detail::foldCase(UCHAR(*c)));
    return text;
}

namespace {

// Each input unit gives exactly one output unit, so count is both the size needed and the size
// written. "hi" with inCount -1 counts 3: an outSize of 0 returns 3 and writes nothing, while an
// outSize of 2 fails before any unit is copied.
template <typename From, typename To, typename Convert>
int convertCodeUnits(UINT codePage, const From* in, int inCount, To* out, int outSize, Convert convert) {
    if (!in || inCount < -1 || inCount == 0 || outSize < 0 || (outSize > 0 && !out) ||
        (codePage != CP_ACP && codePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t count = size_t(inCount);
    if (inCount == -1) {
        count = 0;
        while (in[count] != 0) ++count;
        ++count;  // the terminator travels too
    }
    if (outSize == 0) {
        SetLastError(ERROR_SUCCESS);
        return int(count);
    }
    if (count > size_t(outSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < count; ++i) out[i] = convert(in[i]);
    SetLastError(ERROR_SUCCESS);
    return int(count);
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD, PCWSTR wide, int wideCount, LPSTR multiByte, int multiByteSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
    // Cleared first and set only while units are converted, so a size query leaves it FALSE.
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    const char fallback = defaultChar ? *defaultChar : '?';
    return convertCodeUnits(codePage, wide, wideCount, multiByte, multiByteSize, [&](WCHAR c) {
        if (c <= 0x7F) return char(c);
        if (usedDefaultChar) *usedDefaultChar = TRUE;
        return fallback;
    });
}

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR multiByte, int multiByteCount, PWSTR wide, int wideSize) {
    return convertCodeUnits(codePage, multiByte, multiByteCount, wide, wideSize, [](char c) {
        // Without the unsigned cast, a byte such as 0xE9 could be negative and pass the ASCII
        // test.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x7F ? WCHAR(byte) : WCHAR(0xFFFD);
    });
}
