// The COM library; see com_runtime.h. Apartments are counted per thread and
// in the process (the last CoUninitialize of the process frees what can
// unload). The table of loaded servers is locked only around itself: a
// server's exports run without the lock, as they may create objects in turn.
#include "platform/com/com_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win/windows.h"

namespace {

using GetClassObjectRoutine = HRESULT (*)(REFCLSID, REFIID, PVOID*);
using CanUnloadNowRoutine = HRESULT (*)();

struct Apartment {
    // Successful CoInitializeEx calls on this thread not yet undone; `model` has meaning only
    // while this is above 0.
    int depth = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local Apartment apartment;

struct Server {
    std::string path;
    HMODULE module = nullptr;
    GetClassObjectRoutine getClassObject = nullptr;
    // Null when the library does not export it; getClassObject, by contrast, is required for a
    // server to be listed.
    CanUnloadNowRoutine canUnloadNow = nullptr;
};

// Guards `apartments` and the vector of servers. It is not recursive, so nothing that may come
// back into this library is called under it.
std::mutex lock;
int apartments = 0;  // threads with an apartment, in the process
std::vector<Server>& servers() {
    // Never freed, so the table can still be used while static destructors run.
    static auto* instance = new std::vector<Server>;
    return *instance;
}

// The library the registry names for the class; empty when none.
std::string serverPath(REFCLSID clsid) {
    const std::string key = "CLSID\\" + com::toString(clsid) + "\\InprocServer32";
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
    char path[1024];
    DWORD size = sizeof path;
    DWORD type = REG_NONE;
    // The null value name reads the key's default value. A path that does not fit the buffer makes
    // the query fail, and the class then counts as not registered.
    const LSTATUS status = RegQueryValueExA(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
    // A registry string may be stored without its terminating null, so the length is bounded by
    // the size read: "a.dll" gives 5 characters whether 5 or 6 bytes were stored.
    return std::string(path, strnlen(path, size));
}

// The loaded server for the path, loading it first if needed.
HRESULT serverFor(const std::string& path, GetClassObjectRoutine& getClassObject) {
    {
        std::lock_guard guard(lock);
        for (const Server& server : servers()) {
            if (server.path == path) {
                getClassObject = server.getClassObject;
                return S_OK;
            }
        }
    }
    // Loaded without the lock, because a library's start-up code may itself call into COM.
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<GetClassObjectRoutine>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<CanUnloadNowRoutine>(GetProcAddress(module, "DllCanUnloadNow"));
    if (!get) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    std::lock_guard guard(lock);
    // Another thread may have loaded it meanwhile: keep one entry, one load.
    for (const Server& server : servers()) {
        if (server.path == path) {
            // Gives back only this thread's load; the listed entry holds its own, so the module
            // stays and its routine can be returned.
            FreeLibrary(module);
            getClassObject = server.getClassObject;
            return S_OK;
        }
    }
    servers().push_back({path, module, get, canUnload});
    getClassObject = get;
    return S_OK;
}

}  // namespace

// The first call on a thread gives S_OK, a repeat with the same model S_FALSE. Both are successes
// and each needs its own CoUninitialize; RPC_E_CHANGED_MODE changes nothing and needs none.
HRESULT CoInitializeEx(PVOID, DWORD coInit) {
    if (apartment.depth > 0) {
        if (apartment.model != coInit) return RPC_E_CHANGED_MODE;
        ++apartment.depth;
        return S_FALSE;
    }
    apartment.depth = 1;
    apartment.model = coInit;
    // Reached once per thread however deep the calls nest, so `apartments` counts threads and not
    // calls.
    std::lock_guard guard(lock);
    ++apartments;
    return S_OK;
}

HRESULT CoInitialize(PVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // A call without a matching CoInitializeEx is ignored, which keeps the depth and the process
    // count from going below zero.
    if (apartment.depth == 0) return;
    if (--apartment.depth > 0) return;
    bool last;
    {
        std::lock_guard guard(lock);
        last = --apartments == 0;
    }
    // Called after the block has released the lock, since CoFreeUnusedLibraries takes it too.
    if (last) CoFreeUnusedLibraries();
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, PVOID, REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Checked for the calling thread: an apartment on another thread does not help.
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    // Other bits in the mask are ignored as long as the in-process one is set.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    const std::string path = serverPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    GetClassObjectRoutine getClassObject = nullptr;
    const HRESULT loaded = serverFor(path, getClassObject);
    if (FAILED(loaded)) return loaded;
    return getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    PVOID factoryPointer = nullptr;
    const HRESULT found = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, &factoryPointer);
    if (FAILED(found)) return found;
    com::Ref<IClassFactory> factory(static_cast<IClassFactory*>(factoryPointer));
    const HRESULT created = factory->CreateInstance(outer, iid, object);
    // Clears whatever a failing factory may have left, so the caller gets null on every failure
    // once `object` itself is valid.
    if (FAILED(created)) *object = nullptr;
    return created;
}

void CoFreeUnusedLibraries() {
    std::vector<Server> candidates;
    {
        std::lock_guard guard(lock);
        // A copy, so the loop can call into servers without the lock while other threads change
        // the table.
        candidates = servers();
    }
    for (const Server& server : candidates) {
        // A server without DllCanUnloadNow cannot say it is unused: it stays.
        if (!server.canUnloadNow || server.canUnloadNow() != S_OK) continue;
        bool removed = false;
        {
            std::lock_guard guard(lock);
            auto& list = servers();
            // Looked up again because another thread may have removed the entry since the copy.
            // Only the thread that erases it calls FreeLibrary, so each listed load is given back
            // once.
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const Server& entry) { return entry.module == server.module; });
            if (it != list.end()) {
                list.erase(it);
                removed = true;
            }
        }
        if (removed) FreeLibrary(server.module);
    }
}

// Asks for one byte when none are wanted, because malloc(0) may return null and callers take null
// as out of memory.
PVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(PVOID block) { std::free(block); }

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    const std::string narrow = com::toString(clsid);
    // One unit more than the text for the terminating null, which the loop below copies too by
    // running to size() inclusive. The caller frees the block with CoTaskMemFree.
    auto* wide = static_cast<LPOLESTR>(CoTaskMemAlloc((narrow.size() + 1) * sizeof(OLECHAR)));
    if (!wide) return E_OUTOFMEMORY;
    for (size_t i = 0; i <= narrow.size(); ++i) wide[i] = OLECHAR(static_cast<unsigned char>(narrow.c_str()[i]));
    *text = wide;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!text || !clsid) return E_INVALIDARG;
    // Two braces, four dashes and 32 hex digits.
    constexpr int kLength = 38;
    char narrow[kLength + 1];
    for (int i = 0; i < kLength; ++i) {
        // Stopping at the first null keeps the loop from reading past the end of a shorter text.
        // Characters above 0x7F are refused, as narrowing could turn them into valid digits.
        if (text[i] == 0 || text[i] > 0x7F) return CO_E_CLASSSTRING;
        narrow[i] = char(text[i]);
    }
    narrow[kLength] = '\0';
    if (text[kLength] != 0) return CO_E_CLASSSTRING;
    // Each digit shifts the value by four bits: "1F" gives 1, then 1 << 4 | 15 = 31.
    auto hex = [](char c, uint32_t& value) {
        if (c >= '0' && c <= '9')
            value = value << 4 | uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value << 4 | uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = value << 4 | uint32_t(c - 'A' + 10);
        else
            return false;
        return true;
    };
    auto field = [&](int from, int digits, uint32_t& value) {
        value = 0;
        for (int i = 0; i < digits; ++i)
            if (!hex(narrow[from + i], value)) return false;
        return true;
    };
    if (narrow[0] != '{' || narrow[9] != '-' || narrow[14] != '-' || narrow[19] != '-' || narrow[24] != '-' ||
        narrow[37] != '}')
        return CO_E_CLASSSTRING;
    // Filled locally, so the caller's CLSID is untouched when a later field turns out bad.
    CLSID parsed{};
    uint32_t value = 0;
    if (!field(1, 8, value)) return CO_E_CLASSSTRING;
    parsed.Data1 = value;
    if (!field(10, 4, value)) return CO_E_CLASSSTRING;
    parsed.Data2 = uint16_t(value);
    if (!field(15, 4, value)) return CO_E_CLASSSTRING;
    parsed.Data3 = uint16_t(value);
    // The fourth group holds the first two bytes of Data4, at positions 20 and 22; the dash at 24
    // is why the other six need a loop of their own.
    for (int i = 0; i < 2; ++i) {
        if (!field(20 + 2 * i, 2, value)) return CO_E_CLASSSTRING;
        parsed.Data4[i] = uint8_t(value);
    }
    for (int i = 0; i < 6; ++i) {
        // For i = 5 this reads positions 35 and 36, just before the closing brace, into Data4[7].
        if (!field(25 + 2 * i, 2, value)) return CO_E_CLASSSTRING;
        parsed.Data4[2 + i] = uint8_t(value);
    }
    *clsid = parsed;
    return S_OK;
}

namespace com {

std::vector<std::string> loadedServers() {
    // The paths are copied under the lock, in the order the servers were listed; the result does
    // not follow later loads.
    std::lock_guard guard(lock);
    std::vector<std::string> paths;
    for (const Server& server : servers()) paths.push_back(server.path);
    return paths;
}

}  // namespace com
