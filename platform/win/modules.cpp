// Modules: the program and the shared objects loaded into it, found through
// the dynamic loader's list (dl_iterate_phdr), so a library loaded by any
// means is seen. A handle is the lowest address of a module's loaded
// segments. LoadLibraryA keeps its own count per module to know when to call
// the entry point; the loader keeps the real one. Any thread.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/ascii.h"
#include "platform/win/windows.h"

namespace {

struct Module {
    uintptr_t base = 0;
    std::string path;  // as the loader has it; empty for the program
};

uintptr_t lowestSegment(const dl_phdr_info& info) {
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info.dlpi_phnum; ++i)
        if (info.dlpi_phdr[i].p_type == PT_LOAD && info.dlpi_addr + info.dlpi_phdr[i].p_vaddr < lowest)
            lowest = info.dlpi_addr + info.dlpi_phdr[i].p_vaddr;
    return lowest;
}

template <typename Visit>
void forEachModule(Visit visit) {
    auto callback = [](dl_phdr_info* info, size_t, void* context) -> int {
        Module module{lowestSegment(*info), info->dlpi_name ? info->dlpi_name : ""};
        return (*static_cast<Visit*>(context))(module) ? 1 : 0;
    };
    dl_iterate_phdr(callback, &visit);
}

std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string programPath() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool findByName(std::string_view wanted, Module& found) {
    std::string name(wanted);
    if (name.find('.') == std::string::npos) name += ".dll";
    bool first = true;
    bool matched = false;
    forEachModule([&](const Module& module) {
        // The first entry is the program, listed without a name.
        std::string path = first && module.path.empty() ? programPath() : module.path;
        first = false;
        if (path.empty() || !win::detail::equalsIgnoringCase(fileNameOf(path), name)) return false;
        found = {module.base, path};
        matched = true;
        return true;
    });
    return matched;
}

bool findByHandle(HMODULE handle, Module& found) {
    const auto wanted = reinterpret_cast<uintptr_t>(handle);
    bool first = true;
    bool matched = false;
    forEachModule([&](const Module& module) {
        const bool program = first && module.path.empty();
        first = false;
        if (module.base != wanted) return false;
        found = {module.base, program ? programPath() : module.path};
        matched = true;
        return true;
    });
    return matched;
}

// The loads LoadLibraryA made and not yet freed, by module handle.
struct Load {
    void* loader = nullptr;  // dlopen's handle
    unsigned count = 0;
};
std::mutex loadsLock;
std::map<uintptr_t, Load>& loads() {
    static auto* instance = new std::map<uintptr_t, Load>;
    return *instance;
}

uintptr_t baseOfLoaded(void* loader) {
    link_map* map = nullptr;
    if (dlinfo(loader, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
    uintptr_t base = 0;
    const std::string name = map->l_name ? map->l_name : "";
    forEachModule([&](const Module& module) {
        if (module.path != name) return false;
        base = module.base;
        return true;
    });
    return base;
}

// The system's file names ignore letter case, and a path it hands on (a
// registry entry written in lower case, say) may differ from the file's in
// case alone: the file whose path matches `path` but for case, when exactly
// that path is not there. Empty when none does.
std::string pathIgnoringCase(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    std::string found = "/";
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        std::error_code error;
        const std::string exact = (found == "/" ? "" : found) + "/" + part;
        if (std::filesystem::exists(exact, error)) {
            found = exact;
            continue;
        }
        bool matched = false;
        for (const auto& entry : std::filesystem::directory_iterator(found, error)) {
            if (!win::detail::equalsIgnoringCase(entry.path().filename().string(), part)) continue;
            found = entry.path().string();
            matched = true;
            break;
        }
        if (!matched) return {};
    }
    return found;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    Module found;
    if (!moduleName) {
        // The loader lists the program first.
        uintptr_t program = 0;
        forEachModule([&](const Module& module) {
            program = module.base;
            return true;
        });
        SetLastError(ERROR_SUCCESS);
        return reinterpret_cast<HMODULE>(program);
    }
    if (!findByName(moduleName, found)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(found.base);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    Module found;
    std::string path;
    if (!module) {
        path = programPath();
    } else if (findByHandle(module, found)) {
        path = absolute(found.path);
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(path.size());
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* loader = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!loader) {
        const std::string other = pathIgnoringCase(fileName);
        if (!other.empty() && other != fileName) loader = ::dlopen(other.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    const uintptr_t base = loader ? baseOfLoaded(loader) : 0;
    if (!base) {
        if (loader) ::dlclose(loader);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto* module = reinterpret_cast<HMODULE>(base);
    bool first;
    {
        std::lock_guard guard(loadsLock);
        Load& load = loads()[base];
        first = load.count == 0;
        if (first) load.loader = loader;
        ++load.count;
    }
    if (!first) {
        ::dlclose(loader);  // the loader counts the first load for us
    } else if (auto entry = reinterpret_cast<DllMainRoutine>(::dlsym(loader, "DllMain"))) {
        if (!entry(module, DLL_PROCESS_ATTACH, nullptr)) {
            {
                std::lock_guard guard(loadsLock);
                loads().erase(base);
            }
            ::dlclose(loader);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    void* loader = nullptr;
    {
        std::lock_guard guard(loadsLock);
        auto it = loads().find(reinterpret_cast<uintptr_t>(module));
        if (it == loads().end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--it->second.count == 0) {
            loader = it->second.loader;
            loads().erase(it);
        }
    }
    if (loader) {
        if (auto entry = reinterpret_cast<DllMainRoutine>(::dlsym(loader, "DllMain")))
            entry(module, DLL_PROCESS_DETACH, nullptr);
        ::dlclose(loader);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    Module found;
    if (!procName || !module || !findByHandle(module, found)) {
        SetLastError(procName && module ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Looked up in that module alone (and what it depends on), not the whole process.
    const bool program = found.path.empty() || found.path == programPath();
    void* loader = program ? ::dlopen(nullptr, RTLD_NOW) : ::dlopen(found.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* symbol = loader ? ::dlsym(loader, procName) : nullptr;
    if (loader) ::dlclose(loader);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    Module found;
    if (!module || !findByHandle(module, found)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
