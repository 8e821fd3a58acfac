// velmo-regsvr [-u] LIBRARY: registers an in-process COM server (or, with -u,
// unregisters it) by loading it and calling its DllRegisterServer (or
// DllUnregisterServer), as the system's registration tool does for an
// installer. One line says what happened; the exit status is 0 only when the
// server's routine succeeded.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/unknown.h"
#include "platform/win/windows.h"

namespace {

constexpr const char* kUsage = "usage: velmo-regsvr [-u] LIBRARY";

using RegistrationRoutine = HRESULT (*)();

int fail(const std::string& line, int code = 1) {
    std::fprintf(stderr, "velmo-regsvr: %s\n", line.c_str());
    return code;
}

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(result));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\nLoads LIBRARY and calls its DllRegisterServer, or with -u its DllUnregisterServer.\n",
                        kUsage);
            return 0;
        }
        if (std::strcmp(argv[i], "-u") == 0 && !unregister) {
            unregister = true;
        } else if (argv[i][0] != '-' && !library) {
            library = argv[i];
        } else {
            return fail(std::string("unexpected argument \"") + argv[i] + "\"; " + kUsage, 2);
        }
    }
    if (!library) return fail(std::string("no library given; ") + kUsage, 2);

    // A bare name would be looked for on the loader's path, not here: as a
    // user means it, a name is a file.
    std::string path = library;
    if (path.find('/') == std::string::npos) path = "./" + path;
    const char* routine = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return fail(std::string("cannot load ") + library);
    auto call = reinterpret_cast<RegistrationRoutine>(GetProcAddress(module, routine));
    if (!call) {
        FreeLibrary(module);
        return fail(std::string(library) + " does not export " + routine);
    }
    const HRESULT result = call();
    FreeLibrary(module);
    if (FAILED(result)) return fail(std::string(routine) + " in " + library + " failed with " + hex(result));
    std::printf("velmo-regsvr: %s in %s succeeded\n", routine, library);
    return 0;
}
