// The process's handle table: small opaque values for the objects user mode
// holds (device files, device information sets). A handle is never 0 nor
// INVALID_HANDLE_VALUE, and never reused within the process, so a stale one
// can only fail. Lookups are by kind: a handle of another kind is no handle.
//
// Any thread; the table's lock is held only around the map itself, never
// while an object does its work (a lookup hands out a reference).
#pragma once

#include <memory>

#include "platform/com/types.h"

namespace win::detail {

enum class HandleKind { DeviceFile, DeviceInfoSet };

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

template <typename T>
std::shared_ptr<T> lookup(HANDLE handle) {
    return std::static_pointer_cast<T>(lookupHandle(handle, T::kKind));
}
template <typename T>
std::shared_ptr<T> remove(HANDLE handle) {
    return std::static_pointer_cast<T>(removeHandle(handle, T::kKind));
}

}  // namespace win::detail
