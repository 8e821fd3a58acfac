// Run-time library routines the driver uses: memory helpers, counted strings,
// the OS version check, interlocked operations.
#pragma once

#include <atomic>
#include <cstring>

#include "platform/com/types.h"
#include "platform/km/status.h"

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline void RtlCopyMemory(PVOID destination, const void* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(PVOID destination, const void* source, SIZE_T length) {
    std::memmove(destination, source, length);
}
// Number of leading bytes that match.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

struct UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// The platform reports itself as the version the driver was written for.
inline constexpr ULONG NTDDI_WIN7 = 0x06010000;
inline constexpr ULONG NTDDI_VISTA = 0x06000000;
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

namespace km {
// The version RtlIsNtDdiVersionAvailable compares against; tests may lower it.
void setSystemVersion(ULONG version);
}  // namespace km

inline LONG InterlockedIncrement(LONG volatile* target) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_add(1) + 1;
}
inline LONG InterlockedDecrement(LONG volatile* target) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_sub(1) - 1;
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).exchange(value);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    std::atomic_ref<LONG>(*const_cast<LONG*>(target)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_add(value);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return std::atomic_ref<PVOID>(*const_cast<PVOID*>(target)).exchange(value);
}

#define UNREFERENCED_PARAMETER(p) (void)(p)
