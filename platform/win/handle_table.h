// The process's handle table: small opaque values for the objects user mode
// holds (device files, device information sets, events, threads, registry
// keys). Events and threads are kernel objects (platform/km/object.h): the
// table holds a reference to each, and it is also how the kernel resolves
// this process's handles (km::setHandleResolver). A handle is never 0 nor
// INVALID_HANDLE_VALUE, and never reused within the process, so a stale one
// can only fail. Lookups are by kind: a handle of another kind is no handle.
//
// Any thread; the table's lock is held only around the map itself, never
// while an object does its work (a lookup hands out a reference).
#pragma once

#include <memory>

#include "platform/com/types.h"

namespace win::detail {

enum class HandleKind { DeviceFile, DeviceInfoSet, Event, Thread, RegistryKey };

struct HandleObject {
    explicit HandleObject(HandleKind k) : kind(k) {}
    virtual ~HandleObject() = default;
    const HandleKind kind;
};

// Null when out of memory.
HANDLE insertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> lookupHandle(HANDLE handle, HandleKind kind);
// Takes the handle out of the table; null if it is not one of that kind.
std::shared_ptr<HandleObject> removeHandle(HANDLE handle, HandleKind kind);

// A kernel object the table holds one reference to.
struct ObjectHandle final : HandleObject {
    ObjectHandle(HandleKind k, PVOID b) : HandleObject(k), body(b) {}
    ~ObjectHandle() override;
    ObjectHandle(const ObjectHandle&) = delete;
    ObjectHandle& operator=(const ObjectHandle&) = delete;
    PVOID const body;
};

// An event or thread handle, whichever it is; null for any other.
std::shared_ptr<ObjectHandle> lookupObject(HANDLE handle);

template <typename T>
std::shared_ptr<T> lookup(HANDLE handle) {
    return std::static_pointer_cast<T>(lookupHandle(handle, T::kKind));
}
template <typename T>
std::shared_ptr<T> remove(HANDLE handle) {
    return std::static_pointer_cast<T>(removeHandle(handle, T::kKind));
}

}  // namespace win::detail
