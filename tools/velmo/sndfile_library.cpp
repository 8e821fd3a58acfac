// Loading libsndfile on first use; see sndfile_library.h.
#include "tools/velmo/sndfile_library.h"

#include <dlfcn.h>

#include <mutex>

namespace velmo::cli {

namespace {

struct Loaded {
    SndfileApi api{};
    bool ok = false;
    std::string error;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& slot, std::string& error) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        error = std::string(kSndfileLibrary) + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    void* library = ::dlopen(kSndfileLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        loaded.error = std::string("cannot load ") + kSndfileLibrary + (why ? std::string(": ") + why : std::string());
        return loaded;
    }
    SndfileApi& api = loaded.api;
    loaded.ok = resolve(library, "sf_open_fd", api.open_fd, loaded.error) &&
                resolve(library, "sf_close", api.close, loaded.error) &&
                resolve(library, "sf_strerror", api.strerror, loaded.error) &&
                resolve(library, "sf_error", api.error, loaded.error) &&
                resolve(library, "sf_error_number", api.error_number, loaded.error) &&
                resolve(library, "sf_readf_int", api.readf_int, loaded.error) &&
                resolve(library, "sf_writef_int", api.writef_int, loaded.error) &&
                resolve(library, "sf_command", api.command, loaded.error) &&
                resolve(library, "sf_format_check", api.format_check, loaded.error);
    // A library without every function is not used; it stays loaded, as a
    // usable one does, so that nothing is torn down under another thread.
    return loaded;
}

}  // namespace

const SndfileApi* sndfile(std::string& error) {
    static const Loaded loaded = load();
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace velmo::cli
