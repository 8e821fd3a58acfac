// Run-time library routines that need a body.
#include "platform/km/rtl.h"

#include <atomic>

namespace {
std::atomic<ULONG> systemVersion{NTDDI_WIN7};
}

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    auto* x = static_cast<const UCHAR*>(a);
    auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    // The index of the first mismatch, or `length` if there is none: 1 2 3 against 1 2 4 gives 2.
    return i;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    SIZE_T count = 0;
    if (source)
        while (source[count]) ++count;
    // Nothing is copied: the string borrows `source`, which must outlive it.
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = USHORT(count * sizeof(WCHAR));
    // Null gives 0, while an empty string still counts its terminator.
    destination->MaximumLength = USHORT(source ? destination->Length + sizeof(WCHAR) : 0);
}

// By default Vista (0x06000000) passes against 0x06010000.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return version <= systemVersion.load() ? TRUE : FALSE; }

namespace km {
void setSystemVersion(ULONG version) { systemVersion.store(version); }
}  // namespace km
