// The registry entries; see registration.h.
#include "asio/registration.h"

#include <cstring>
#include <string>
#include <vector>

#include "asio/driver_ids.h"
#include "platform/com/com_runtime.h"

namespace velmoasio {
namespace {

constexpr DWORD kPathChars = 360;
// A class id in braces takes 38 characters and a terminator, so it fits with room to spare.
constexpr int kClassIdChars = 100;

// The module's own path (lower case) and its class id string, or the failure.
struct Identity {
    char modulePath[kPathChars] = {};
    char classId[kClassIdChars] = {};
};

// Fills both strings before any registry access, so a failure here leaves the registry as it was.
// Each step has its own error code.
LONG Identify(Identity& identity) {
    HMODULE module = GetModuleHandleA(kModuleFileName);
    if (!module) return kModuleNotFound;
    if (GetModuleFileNameA(module, identity.modulePath, kPathChars) == 0 || identity.modulePath[0] == 0)
        return kModulePathEmpty;
    // Lower case on both sides lets RegisterAsioDriver compare paths with a plain strcmp; this
    // form is also what gets written.
    CharLowerA(identity.modulePath);
    LPOLESTR wide = nullptr;
    if (FAILED(StringFromCLSID(kDriverClassId, &wide))) return kClassIdStringFailed;
    const int converted = WideCharToMultiByte(CP_ACP, 0, wide, -1, identity.classId, kClassIdChars, nullptr, nullptr);
    // StringFromCLSID allocated the string. It is freed before the conversion result is looked at,
    // so both outcomes release it.
    CoTaskMemFree(wide);
    return converted == 0 ? kClassIdConversionFailed : 0;
}

// An empty parent gives the bare name, since a registry path must not begin with a backslash.
std::string Join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "\\" + name;
}

// Any failure to open counts as absent, including a key that exists but denies access.
bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The system always has HKCR\CLSID and HKLM\SOFTWARE; a fresh registry here
// may not, so the key is created with whatever is missing above it.
LONG CreateSubkey(HKEY root, const std::string& parent, const char* name) {
    const std::string path = Join(parent, name);
    // An existing key counts as success and keeps its values and subkeys.
    if (KeyExists(root, path)) return 0;
    HKEY created = nullptr;
    if (RegCreateKeyA(root, path.c_str(), &created) != ERROR_SUCCESS) return -1;
    RegCloseKey(created);
    return 0;
}

// Opens but never creates the key, so CreateSubkey has to come first. A null valueName writes the
// key's default value.
LONG WriteString(HKEY root, const std::string& path, const char* valueName, const char* text) {
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path.c_str(), &key) != ERROR_SUCCESS) return -1;
    // The stored size includes the terminator: "Apartment" is written as 10 bytes.
    const LSTATUS status =
        RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : -1;
}

// The value only when it fits into `capacity` bytes.
LONG ReadValue(HKEY root, const std::string& path, const char* valueName, char* buffer, DWORD capacity) {
    HKEY key = nullptr;
    if (RegOpenKeyA(root, path.c_str(), &key) != ERROR_SUCCESS) return -1;
    DWORD size = 0;
    LONG result = -1;
    // The first query has no buffer and only learns the size; the second then reads at most that
    // many bytes. The text may come back without a terminator, which the caller must add.
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size <= capacity &&
        RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS)
        result = 0;
    RegCloseKey(key);
    return result;
}

// Appends full paths depth first, each parent ahead of its children: with A holding x, and a
// sibling B, the order is A, A\x, B. A key that cannot be opened adds nothing.
void CollectBelow(HKEY root, const std::string& path, std::vector<std::string>& found) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    std::vector<std::string> children;
    char name[kPathChars + 1];
    for (DWORD index = 0; RegEnumKeyA(key, index, name, sizeof name) == ERROR_SUCCESS; ++index)
        children.push_back(name);
    // All names are gathered and the key closed before descending, so the recursion holds no open
    // handles.
    RegCloseKey(key);
    for (const std::string& child : children) {
        const std::string childPath = Join(path, child);
        found.push_back(childPath);
        CollectBelow(root, childPath, found);
    }
}

const std::string kClassRoot = "CLSID";
const std::string kDriverList = "SOFTWARE\\ASIO";

// Each key is created before the values that go into it. Results are dropped, so a failed step
// does not stop the later ones.
void WriteClassEntry(HKEY root, const Identity& identity) {
    const std::string classKey = Join(kClassRoot, identity.classId);
    CreateSubkey(root, kClassRoot, identity.classId);
    WriteString(root, classKey, nullptr, kDriverDescription);
    CreateSubkey(root, classKey, "InprocServer32");
    WriteString(root, Join(classKey, "InprocServer32"), nullptr, identity.modulePath);
    // Apartment has COM keep each object's calls on the single-threaded apartment that created it.
    WriteString(root, Join(classKey, "InprocServer32"), "ThreadingModel", "Apartment");
}

}  // namespace

void DeleteKeyTree(HKEY root, const char* parent, const char* name) {
    const std::string top = Join(parent, name);
    if (!KeyExists(root, parent)) return;
    std::vector<std::string> keys;
    CollectBelow(root, top, keys);
    // Children are collected after their parent: deleting from the back goes deepest first.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) RegDeleteKeyA(root, key->c_str());
    // RegDeleteKeyA refuses a key that still has subkeys, so the top, which CollectBelow leaves
    // out of the list, goes last. For the class entry that means InprocServer32, then the class id
    // key.
    RegDeleteKeyA(root, top.c_str());
}

// A class entry already naming this module is left alone, whereas the driver list entry is rebuilt
// on every call.
LONG RegisterAsioDriver() {
    Identity identity;
    if (const LONG failed = Identify(identity)) return failed;

    const std::string classKey = Join(kClassRoot, identity.classId);
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        char registered[kPathChars] = {};
        // A path that is missing, unreadable or too long becomes an empty string. Identify
        // guarantees a non-empty module path, so the two differ and the entry is rewritten.
        if (ReadValue(HKEY_CLASSES_ROOT, Join(classKey, "InprocServer32"), nullptr, registered, kPathChars) != 0)
            registered[0] = 0;
        // Registry strings need not end in a terminator, and CharLowerA and strcmp both rely on
        // one.
        registered[kPathChars - 1] = 0;
        CharLowerA(registered);
        // Another copy of the module registered: this one replaces its class entry.
        if (std::strcmp(registered, identity.modulePath) != 0) {
            // Deleting the whole tree first keeps the other copy's leftover values and subkeys out
            // of the new entry.
            DeleteKeyTree(HKEY_CLASSES_ROOT, kClassRoot.c_str(), identity.classId);
            WriteClassEntry(HKEY_CLASSES_ROOT, identity);
        }
    } else {
        WriteClassEntry(HKEY_CLASSES_ROOT, identity);
    }

    // Only this driver's own subkey is deleted and remade; the list key is shared with other ASIO
    // drivers.
    if (KeyExists(HKEY_LOCAL_MACHINE, kDriverList)) {
        if (KeyExists(HKEY_LOCAL_MACHINE, Join(kDriverList, kDriverListName)))
            DeleteKeyTree(HKEY_LOCAL_MACHINE, kDriverList.c_str(), kDriverListName);
    } else {
        CreateSubkey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
    CreateSubkey(HKEY_LOCAL_MACHINE, kDriverList, kDriverListName);
    const std::string listed = Join(kDriverList, kDriverListName);
    // The link between the two entries: a host reads this class id from the list and creates the
    // driver through the class entry.
    WriteString(HKEY_LOCAL_MACHINE, listed, "CLSID", identity.classId);
    WriteString(HKEY_LOCAL_MACHINE, listed, "Description", kDriverDescription);
    return 0;
}

// Entries that are already gone are skipped, so a repeated call still returns 0. The registered
// path is not compared, so an entry naming another copy of the module is removed as well.
LONG UnregisterAsioDriver() {
    Identity identity;
    if (const LONG failed = Identify(identity)) return failed;
    if (KeyExists(HKEY_CLASSES_ROOT, Join(kClassRoot, identity.classId)))
        DeleteKeyTree(HKEY_CLASSES_ROOT, kClassRoot.c_str(), identity.classId);
    if (KeyExists(HKEY_LOCAL_MACHINE, kDriverList) && KeyExists(HKEY_LOCAL_MACHINE, Join(kDriverList, kDriverListName)))
        DeleteKeyTree(HKEY_LOCAL_MACHINE, kDriverList.c_str(), kDriverListName);
    return 0;
}

}  // namespace velmoasio
