// The handle table and CloseHandle. Values count up in steps of four from
// four, as the system's do, and are never handed out twice.
#include "platform/win/handle_table.h"

#include <map>
#include <mutex>
#include <new>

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

}  // namespace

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
    std::shared_ptr<win::detail::DeviceFile> file = win::detail::remove<win::detail::DeviceFile>(object);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    file->link->close(file->file);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
