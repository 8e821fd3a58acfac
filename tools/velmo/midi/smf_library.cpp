// Loading libsmf on first use; see smf_library.h.
#include "tools/velmo/midi/smf_library.h"

#include "tools/velmo/runtime_library.h"

namespace velmo::cli::midi {

namespace {

// Resolves the table of libsmf functions once per process and routes glib's default log into a
// per-thread list. The first smfLibrary() call does the loading and installs keepMessage(), which
// appends to the list of whichever thread logs. takeLibraryMessages() therefore has to run on the
// same thread as the library calls whose messages it collects.
thread_local std::vector<std::string> messages;

void keepMessage(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
    if (message != nullptr) messages.emplace_back(message);
}

struct Loaded {
    SmfApi api{};
    bool ok = false;
    std::string error;
};

Loaded load() {
    Loaded loaded;
    RuntimeLibrary library(kSmfLibrary);
    SmfApi& api = loaded.api;
    GLogFunc (*setLogHandler)(GLogFunc, gpointer) = nullptr;
    // The chain stops at the first name that does not resolve and leaves the later pointers null,
    // so ok is true only for a complete table.
    loaded.ok = library.loaded() && library.resolve("smf_load_from_memory", api.load_from_memory) &&
                library.resolve("smf_new", api.create) && library.resolve("smf_delete", api.destroy) &&
                library.resolve("smf_set_format", api.set_format) && library.resolve("smf_set_ppqn", api.set_ppqn) &&
                library.resolve("smf_get_track_by_number", api.get_track_by_number) &&
                library.resolve("smf_track_new", api.track_new) && library.resolve("smf_add_track", api.add_track) &&
                library.resolve("smf_track_get_event_by_number", api.track_get_event_by_number) &&
                library.resolve("smf_event_new_from_pointer", api.event_new_from_pointer) &&
                library.resolve("smf_event_delete", api.event_delete) &&
                library.resolve("smf_track_add_event_pulses", api.track_add_event_pulses) &&
                library.resolve("smf_track_add_eot_pulses", api.track_add_eot_pulses) &&
                library.resolve("smf_save", api.save) &&
                // glib comes with the library: its log is found through it.
                library.resolve("g_log_set_default_handler", setLogHandler);
    if (loaded.ok) setLogHandler(keepMessage, nullptr);
    loaded.error = library.error();
    return loaded;
}

}  // namespace

const SmfApi* smfLibrary(std::string& error) {
    // The static is initialized once even when threads race here. A failed load is kept as well:
    // later calls return the same error without another try.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

std::vector<std::string> takeLibraryMessages() {
    std::vector<std::string> taken = std::move(messages);
    // A moved-from vector has unspecified contents; clearing it makes sure no message is handed
    // out twice.
    messages.clear();
    return taken;
}

}  // namespace velmo::cli::midi
