// The object manager's part the programs use: objects with a reference count
// and a type, and references taken through a handle of the requesting
// process. User-mode events and threads (platform/win) are such objects, so
// a driver that references a client's event holds the very object the
// client waits on: KeSetEvent on it wakes the client.
//
// An object's body follows its header, as on the system; the pointer the
// calls hand out is the body. The last ObDereferenceObject destroys it, on
// the thread that drops it. Any level for ObReferenceObject and
// ObDereferenceObject (a destroy that may wait is the creator's to avoid);
// passive level for ObReferenceObjectByHandle. Object memory is not pool
// memory: it belongs to whoever created the object, user mode included.
#pragma once

#include "platform/km/dispatcher.h"
#include "platform/km/status.h"

struct OBJECT_TYPE {
    const char* name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

using ACCESS_MASK = ULONG;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Pointers to the types, as drivers name them: *ExEventObjectType. An event
// object's body is a KEVENT.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsThreadType;

// `handle` of the requesting process (km::currentProcess) for either mode,
// this platform having no kernel handle table. `objectType` null takes any
// type. STATUS_INVALID_HANDLE for a handle the process does not hold (closed
// ones included), STATUS_OBJECT_TYPE_MISMATCH for one of another type; on
// success *object is the body, referenced.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
// A body not made by km::ob::create stops the process with a message.
void ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);

namespace km::ob {

// A new object of `type` with a zeroed body of `bodyBytes` (its alignment at
// most 16), holding one reference; `destroy`, if given, runs on the body
// before its memory goes. Null when out of memory.
PVOID create(POBJECT_TYPE type, SIZE_T bodyBytes, void (*destroy)(PVOID body));
POBJECT_TYPE typeOf(PVOID object);
// The references an object holds now (for tests).
LONG_PTR referenceCount(PVOID object);
// Objects alive in this process (for tests: every reference was dropped).
size_t liveObjects();

}  // namespace km::ob
