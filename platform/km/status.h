// Kernel status values. Every boundary of the driver and the platform's kernel
// side reports through these; nothing throws. Names come from one table so a
// failing start can print the status by name.
#pragma once

#include "platform/com/types.h"

using NTSTATUS = LONG;

#define VELMO_STATUS_TABLE(X)                      \
    X(STATUS_SUCCESS, 0x00000000)                  \
    X(STATUS_TIMEOUT, 0x00000102)                  \
    X(STATUS_PENDING, 0x00000103)                  \
    X(STATUS_BUFFER_OVERFLOW, 0x80000005)          \
    X(STATUS_DEVICE_POWERED_OFF, 0x8000000F)       \
    X(STATUS_DEVICE_BUSY, 0x80000011)              \
    X(STATUS_UNSUCCESSFUL, 0xC0000001)             \
    X(STATUS_NOT_IMPLEMENTED, 0xC0000002)          \
    X(STATUS_INVALID_HANDLE, 0xC0000008)           \
    X(STATUS_INVALID_PARAMETER, 0xC000000D)        \
    X(STATUS_NO_SUCH_DEVICE, 0xC000000E)           \
    X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010)   \
    X(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016) \
    X(STATUS_NO_MEMORY, 0xC0000017)                \
    X(STATUS_ACCESS_DENIED, 0xC0000022)            \
    X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)         \
    X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024)     \
    X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)    \
    X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035)    \
    X(STATUS_DELETE_PENDING, 0xC0000056)           \
    X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)   \
    X(STATUS_DEVICE_DATA_ERROR, 0xC000009C)        \
    X(STATUS_DEVICE_NOT_CONNECTED, 0xC000009D)     \
    X(STATUS_IO_TIMEOUT, 0xC00000B5)               \
    X(STATUS_NOT_SUPPORTED, 0xC00000BB)            \
    X(STATUS_CANCELLED, 0xC0000120)                \
    X(STATUS_REGISTRY_CORRUPT, 0xC000014C)         \
    X(STATUS_REGISTRY_IO_FAILED, 0xC000014D)       \
    X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)     \
    X(STATUS_NO_MATCH, 0xC0000272)                 \
    X(STATUS_DEVICE_REMOVED, 0xC00002B6)

#define VELMO_DECLARE_STATUS(name, value) inline constexpr NTSTATUS name = NTSTATUS(value##u);
VELMO_STATUS_TABLE(VELMO_DECLARE_STATUS)
#undef VELMO_DECLARE_STATUS

inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

namespace km {

// "STATUS_INVALID_PARAMETER", or "0xC00000FF" for a value the table lacks.
const char* statusName(NTSTATUS status);

}  // namespace km
