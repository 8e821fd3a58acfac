// Reading the ASIO driver list; see driver_list.h.
#include "tools/velmo-asio/driver_list.h"

#include <strings.h>

#include "asio/driver_ids.h"
#include "platform/com/com_runtime.h"
#include "platform/win/windows.h"

namespace velmo::asiohost {
namespace {

// Walks the subkeys of the registry's ASIO key into entries, then picks one of them. An entry
// stays in the list even when its key cannot be opened or its class id does not parse; it then has
// no classId, and chooseDriver refuses it or passes over it. The pointer chooseDriver returns
// points into the caller's list, so that list must stay alive and unchanged while the pointer is
// in use.
constexpr const char* kListKey = "SOFTWARE\\ASIO";
constexpr DWORD kNameCapacity = 360;

std::string readText(HKEY key, const char* valueName) {
    DWORD type = 0;
    DWORD size = 0;
    // This first call passes no buffer and only learns the size in bytes, which the second call
    // then has to fill.
    if (RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    // The size may count the terminator, so "ABC" stored as 4 bytes is cut back to 3 characters;
    // left in, the NUL would end up inside error messages.
    text.resize(size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<CLSID> parseClassId(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // One UTF-16 unit per byte is enough for the braces, hex digits and dashes of a class id.
    std::u16string wide(text.begin(), text.end());
    CLSID id{};
    if (CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &id) != S_OK) return std::nullopt;
    return id;
}

}  // namespace

std::vector<DriverEntry> readDriverList() {
    std::vector<DriverEntry> list;
    HKEY root = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kListKey, &root) != ERROR_SUCCESS) return list;
    char name[kNameCapacity];
    for (DWORD index = 0; RegEnumKeyA(root, index, name, kNameCapacity) == ERROR_SUCCESS; ++index) {
        DriverEntry entry;
        entry.name = name;
        HKEY key = nullptr;
        if (RegOpenKeyA(root, name, &key) == ERROR_SUCCESS) {
            entry.classIdText = readText(key, "CLSID");
            entry.description = readText(key, "Description");
            RegCloseKey(key);
        }
        entry.classId = parseClassId(entry.classIdText);
        list.push_back(std::move(entry));
    }
    RegCloseKey(root);
    return list;
}

const DriverEntry* chooseDriver(const std::vector<DriverEntry>& list, const std::string& name, std::string& error) {
    if (list.empty()) {
        error = "no ASIO driver is registered (HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO is empty or absent)";
        return nullptr;
    }
    if (!name.empty()) {
        for (const DriverEntry& entry : list)
            if (strcasecmp(entry.name.c_str(), name.c_str()) == 0) {
                // The first entry with the name decides: without a valid class id it is an error,
                // and no other driver is put in its place.
                if (entry.classId) return &entry;
                error = "the ASIO driver \"" + entry.name + "\" has no valid class id (\"" + entry.classIdText + "\")";
                return nullptr;
            }
        error = "no ASIO driver is registered as \"" + name + "\" (velmo-asio list shows them)";
        return nullptr;
    }
    // Matched by class id, so the key's name does not matter here.
    for (const DriverEntry& entry : list)
        if (entry.classId && *entry.classId == velmoasio::kDriverClassId) return &entry;
    for (const DriverEntry& entry : list)
        if (entry.classId) return &entry;
    error = "no registered ASIO driver has a valid class id";
    return nullptr;
}

}  // namespace velmo::asiohost
