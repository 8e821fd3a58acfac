// The handle table and CloseHandle. Values count up in steps of four from
// four, as the system's do, and are never handed out twice.
#include "platform/win/handle_table.h"

#include <map>
#include <mutex>
#include <new>

#include "platform/km/object.h"
#include "platform/km/process.h"
#include "platform/win/device_file.h"
#include "platform/win/inspect.h"
#include "platform/win/windows.h"

namespace win::detail {

namespace {

struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    uintptr_t next = 4;
};

Table& table() {
    static Table* instance = new Table;  // outlives every static destructor that might close a handle
    return *instance;
}

// The kernel asks here for the objects behind this process's handles.
NTSTATUS resolveHandle(HANDLE handle, PVOID* object) {
    std::shared_ptr<ObjectHandle> found = lookupObject(handle);
    if (!found) return STATUS_INVALID_HANDLE;
    ObReferenceObject(found->body);
    *object = found->body;
    return STATUS_SUCCESS;
}

const bool resolverInstalled = (km::setHandleResolver(resolveHandle), true);

}  // namespace

ObjectHandle::~ObjectHandle() { ObDereferenceObject(body); }

std::shared_ptr<ObjectHandle> lookupObject(HANDLE handle) {
    (void)resolverInstalled;
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    if (it->second->kind != HandleKind::Event && it->second->kind != HandleKind::Thread) return nullptr;
    return std::static_pointer_cast<ObjectHandle>(it->second);
}

HANDLE insertHandle(std::shared_ptr<HandleObject> object) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    try {
        const uintptr_t value = t.next;
        t.objects.emplace(value, std::move(object));
        t.next += 4;
        return reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle, HandleKind kind) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

std::shared_ptr<HandleObject> removeHandle(HANDLE handle, HandleKind kind) {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end() || it->second->kind != kind) return nullptr;
    std::shared_ptr<HandleObject> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

}  // namespace win::detail

namespace win {

size_t openHandleCount() {
    detail::Table& t = detail::table();
    std::lock_guard guard(t.lock);
    return t.objects.size();
}

}  // namespace win

BOOL CloseHandle(HANDLE object) {
    using win::detail::HandleKind;
    if (std::shared_ptr<win::detail::DeviceFile> file = win::detail::remove<win::detail::DeviceFile>(object)) {
        file->link->close(file->file);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // The object lives on while the kernel or a waiter still holds it.
    if (win::detail::removeHandle(object, HandleKind::Event) || win::detail::removeHandle(object, HandleKind::Thread)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
