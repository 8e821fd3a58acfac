// The registry calls over the platform's registry store. A key handle holds
// the key's full path ("HKCR\CLSID\{...}"); each call re-reads the store, so
// what another process wrote is seen at once. Any thread.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/registry/default_path.h"
#include "platform/win/handle_table.h"
#include "platform/win/registry_store.h"
#include "platform/win/windows.h"

namespace {

// Maps Reg...A calls onto a registry::Store addressed by path. A call first turns its HKEY into a
// path through the root table or the handle table, then asks win::registryStore() for the store
// and translates the store's Status with errorOf. Opening and creating finish by putting a new
// RegistryKey in the handle table, and RegCloseKey takes it out again. The path is const, so
// threads sharing a handle read it without a lock; storeLock guards only the choice of store.
struct RegistryKey final : win::detail::HandleObject {
    static constexpr win::detail::HandleKind kKind = win::detail::HandleKind::RegistryKey;
    explicit RegistryKey(std::string p) : HandleObject(kKind), path(std::move(p)) {}
    const std::string path;
};

std::mutex storeLock;
registry::Store* installed = nullptr;
// Allocated once and never deleted, so a call made while statics are being destroyed still finds
// it. Touch the pointer only under storeLock.
std::shared_ptr<registry::Store>& defaultStore() {
    static auto* instance = new std::shared_ptr<registry::Store>;
    return *instance;
}

struct Root {
    HKEY key;
    const char* name;
};

// The root keys' handles and their names in the store's paths.
const Root* roots() {
    // The null row ends the loops in pathOf and isRoot, so a new root goes before it.
    static const Root table[] = {
        {HKEY_CLASSES_ROOT, "HKCR"}, {HKEY_CURRENT_USER, "HKCU"}, {HKEY_LOCAL_MACHINE, "HKLM"}, {nullptr, nullptr}};
    return table;
}

// The path a key handle stands for; false for no key.
bool pathOf(HKEY key, std::string& path) {
    for (const Root* root = roots(); root->key; ++root) {
        if (root->key == key) {
            path = root->name;
            return true;
        }
    }
    // The shared_ptr keeps the key object alive while its path is copied, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<RegistryKey> open = win::detail::lookup<RegistryKey>(key);
    if (!open) return false;
    path = open->path;
    return true;
}

bool isRoot(HKEY key) {
    for (const Root* root = roots(); root->key; ++root)
        if (root->key == key) return true;
    return false;
}

// A status outside the listed ones falls out of the switch and becomes ERROR_GEN_FAILURE.
LSTATUS errorOf(registry::Status status) {
    switch (status) {
        case registry::Status::Ok: return ERROR_SUCCESS;
        case registry::Status::NotFound: return ERROR_FILE_NOT_FOUND;
        case registry::Status::InvalidName: return ERROR_BAD_PATHNAME;
        case registry::Status::TooLarge: return ERROR_INVALID_PARAMETER;
        case registry::Status::NotAllowed: return ERROR_ACCESS_DENIED;
        case registry::Status::Corrupt: return ERROR_BADDB;
        case registry::Status::IoError: return ERROR_REGISTRY_IO_FAILED;
        case registry::Status::Busy: return ERROR_BUSY;
        case registry::Status::NoMemory: return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_GEN_FAILURE;
}

// key + "\" + subKey; false for a handle that is no key.
bool childPath(HKEY key, LPCSTR subKey, std::string& path) {
    if (!pathOf(key, path)) return false;
    // A null or empty subKey leaves the path at the key itself; HKEY_CURRENT_USER with "Software"
    // gives "HKCU\Software".
    if (subKey && *subKey) {
        path += '\\';
        path += subKey;
    }
    return true;
}

// Writes *result only on success, so callers null it first. Running out of memory becomes an error
// code here instead of an exception leaving the API.
LSTATUS openHandle(std::string path, PHKEY result) {
    try {
        HANDLE handle = win::detail::insertHandle(std::make_shared<RegistryKey>(std::move(path)));
        if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
        *result = static_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

namespace win {

void useRegistryStore(registry::Store* store) {
    std::lock_guard guard(storeLock);
    installed = store;
}

std::shared_ptr<registry::Store> registryStore() {
    std::lock_guard guard(storeLock);
    // The deleter does nothing because the installed store belongs to whoever installed it;
    // dropping the last reference must not destroy it.
    if (installed) return std::shared_ptr<registry::Store>(installed, [](registry::Store*) {});
    const std::string path = registry::defaultPath();
    std::shared_ptr<registry::Store>& current = defaultStore();
    // A changed default path replaces the cached store. Calls still holding the old one keep it
    // alive through their own reference.
    if (!current || current->path() != path) current = std::make_shared<registry::Store>(path);
    return current;
}

}  // namespace win

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (!childPath(key, subKey, path)) return ERROR_INVALID_HANDLE;
    bool exists = false;
    const registry::Status status = win::registryStore()->keyExists(path, exists);
    if (status != registry::Status::Ok) return errorOf(status);
    if (!exists) return ERROR_FILE_NOT_FOUND;
    return openHandle(std::move(path), result);
}

// A root without a subkey is handed back as itself, with no entry in the handle table, which
// RegCloseKey accepts. A null result falls through to RegOpenKeyExA, which refuses it.
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    if (result && isRoot(key) && (!subKey || !*subKey)) {
        *result = key;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                        LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (!childPath(key, subKey, path)) return ERROR_INVALID_HANDLE;
    registry::Disposition made = registry::Disposition::Opened;
    const registry::Status status = win::registryStore()->createKey(path, &made);
    if (status != registry::Status::Ok) return errorOf(status);
    if (disposition)
        *disposition = made == registry::Disposition::Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return openHandle(std::move(path), result);
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    // The null disposition means the caller is not told whether the key was new or already there.
    return RegCreateKeyExA(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
    // Roots have no entry in the handle table, so closing one succeeds and changes nothing; it
    // stays usable.
    if (isRoot(key)) return ERROR_SUCCESS;
    return win::detail::remove<RegistryKey>(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    // Only null is refused: an empty subKey passes and names the key itself, as childPath adds
    // nothing to the path.
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!childPath(key, subKey, path)) return ERROR_INVALID_HANDLE;
    // Checked and deleted as one change, so a subkey another process adds meanwhile is never lost.
    std::shared_ptr<registry::Store> store = win::registryStore();
    // Set inside the transaction when subkeys exist and checked before the status, so the caller
    // gets ERROR_ACCESS_DENIED for a key that still has children.
    LSTATUS result = ERROR_SUCCESS;
    const registry::Status status = store->transact([&](registry::Registry& tree) {
        std::vector<std::string> below;
        registry::Status listed = tree.listSubkeys(path, below);
        if (listed != registry::Status::Ok) return listed;
        if (!below.empty()) {
            result = ERROR_ACCESS_DENIED;
            return registry::Status::NotAllowed;
        }
        return tree.deleteKey(path);
    });
    if (result != ERROR_SUCCESS) return result;
    return errorOf(status);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (!data && dataSize != 0) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> bytes(data, data + dataSize);
    // Text is stored without its terminator, and RegQueryValueExA puts it back. "abc" passed with
    // dataSize 4 is stored as 3 bytes. Just one NUL is dropped, so further trailing ones stay part
    // of the data.
    if (isText(type) && !bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return errorOf(
        win::registryStore()->setValue(path, valueName ? valueName : "", registry::Value::raw(type, std::move(bytes))));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    registry::Value value;
    const registry::Status status = win::registryStore()->queryValue(path, valueName ? valueName : "", value);
    if (status != registry::Status::Ok) return errorOf(status);
    std::vector<uint8_t> bytes = value.data;
    // Covers text stored without a NUL, including empty data, which is returned as a single zero
    // byte. The size reported below counts this byte.
    if (isText(DWORD(value.type)) && (bytes.empty() || bytes.back() != 0)) bytes.push_back(0);
    if (type) *type = DWORD(value.type);
    if (!dataSize) return ERROR_SUCCESS;
    // The capacity must be read before *dataSize is overwritten with the needed size. For stored
    // "abc" and a capacity of 2, *dataSize becomes 4, the result is ERROR_MORE_DATA and the buffer
    // is left untouched. With null data the same size comes back with ERROR_SUCCESS.
    const DWORD capacity = *dataSize;
    *dataSize = DWORD(bytes.size());
    if (!data) return ERROR_SUCCESS;
    if (capacity < bytes.size()) return ERROR_MORE_DATA;
    std::copy(bytes.begin(), bytes.end(), data);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    return errorOf(win::registryStore()->deleteValue(path, valueName ? valueName : ""));
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR, LPDWORD, void*) {
    std::string path;
    if (!pathOf(key, path)) return ERROR_INVALID_HANDLE;
    if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    // The list is read afresh for each index, so adding or deleting subkeys between calls can
    // shift which name an index stands for.
    const registry::Status status = win::registryStore()->listSubkeys(path, names);
    if (status != registry::Status::Ok) return errorOf(status);
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& found = names[index];
    // On entry *nameSize counts room for the NUL, on success it excludes it: "Audio" needs 6 and
    // reports 5.
    if (found.size() + 1 > *nameSize) return ERROR_MORE_DATA;
    std::copy(found.begin(), found.end(), name);
    name[found.size()] = '\0';
    *nameSize = DWORD(found.size());
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    // The size arrives by value here, so the length written back ends in this local and is
    // dropped.
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}
