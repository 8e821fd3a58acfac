// Pool tags and the buffer helpers of the USB layer: every object is tagged
// "PcCr" and every buffer (descriptor copies, URBs, interface records, the
// transfer pool) "rGoJ", so the pool's books show what the layer holds.
//
// Callable at passive or dispatch level (non-paged pool only); never waits.
#pragma once

#include "platform/km/pool.h"
#include "platform/km/rtl.h"

namespace velmo {

inline constexpr ULONG kUsbObjectTag = km::tag("PcCr");
inline constexpr ULONG kUsbBufferTag = km::tag("rGoJ");

// Zeroed non-paged bytes, or null when the pool has none.
inline PVOID allocateUsbBuffer(SIZE_T size) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, size, kUsbBufferTag);
    if (block) {
        RtlZeroMemory(block, size);
    }
    return block;
}

// Frees a buffer of ours and clears the owner's pointer, so nothing is freed twice.
template <typename T>
inline void freeUsbBuffer(T*& block) {
    if (block) {
        ExFreePoolWithTag(static_cast<void*>(block), kUsbBufferTag);
        block = nullptr;
    }
}

}  // namespace velmo
