// Loading libsndfile on first use; see sndfile_library.h.
#include "tools/velmo/sndfile_library.h"

#include <mutex>

#include "tools/velmo/runtime_library.h"

namespace velmo::cli {

namespace {

// Loads the sound library once and keeps the outcome, good or bad, for the whole process. load
// fills a Loaded, and sndfile holds it in a static, giving out a pointer into it or the kept
// error.
struct Loaded {
    SndfileApi api{};
    bool ok = false;
    std::string error;
};

Loaded load() {
    Loaded loaded;
    // RuntimeLibrary never closes its handle, so the function pointers outlive this local.
    RuntimeLibrary library(kSndfileLibrary);
    SndfileApi& api = loaded.api;
    // The chain stops at the first missing name, which is the one the error then gives.
    loaded.ok = library.loaded() && library.resolve("sf_open_fd", api.open_fd) &&
                library.resolve("sf_close", api.close) && library.resolve("sf_strerror", api.strerror) &&
                library.resolve("sf_error", api.error) && library.resolve("sf_error_number", api.error_number) &&
                library.resolve("sf_readf_int", api.readf_int) && library.resolve("sf_writef_int", api.writef_int) &&
                library.resolve("sf_command", api.command) && library.resolve("sf_format_check", api.format_check);
    // A library without every function is not used.
    loaded.error = library.error();
    return loaded;
}

}  // namespace

const SndfileApi* sndfile(std::string& error) {
    // The language runs this initialisation once, even when threads arrive together.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace velmo::cli
