// The scalar types and calling words shared by every program on the platform,
// kernel and user mode alike. They have the widths the programs' record layouts
// assume: LONG and ULONG are 32-bit on this 64-bit platform.
#pragma once

#include <cstddef>
#include <cstdint>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using PCHAR = char*;
using PCSTR = const char*;
using PSTR = char*;
using UCHAR = uint8_t;
using PUCHAR = uint8_t*;
using BYTE = uint8_t;
using USHORT = uint16_t;
using PUSHORT = uint16_t*;
using WORD = uint16_t;
using SHORT = int16_t;
using LONG = int32_t;
using PLONG = int32_t*;
using ULONG = uint32_t;
using PULONG = uint32_t*;
using DWORD = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using LONGLONG = int64_t;
using PLONGLONG = int64_t*;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using BOOL = int32_t;
using WCHAR = char16_t;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using HANDLE = void*;
using PHANDLE = HANDLE*;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(PVOID) == 8, "the platform is 64-bit");
