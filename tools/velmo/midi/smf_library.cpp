// Loading libsmf on first use; see smf_library.h.
#include "tools/velmo/midi/smf_library.h"

#include <dlfcn.h>

namespace velmo::cli::midi {

namespace {

thread_local std::vector<std::string> messages;

void keepMessage(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
    if (message != nullptr) messages.emplace_back(message);
}

struct Loaded {
    SmfApi api{};
    bool ok = false;
    std::string error;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& slot, std::string& error) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        error = std::string(kSmfLibrary) + " has no " + name;
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    void* library = ::dlopen(kSmfLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        loaded.error = std::string("cannot load ") + kSmfLibrary + (why ? std::string(": ") + why : std::string());
        return loaded;
    }
    SmfApi& api = loaded.api;
    GLogFunc (*setLogHandler)(GLogFunc, gpointer) = nullptr;
    loaded.ok = resolve(library, "smf_load_from_memory", api.load_from_memory, loaded.error) &&
                resolve(library, "smf_new", api.create, loaded.error) &&
                resolve(library, "smf_delete", api.destroy, loaded.error) &&
                resolve(library, "smf_set_format", api.set_format, loaded.error) &&
                resolve(library, "smf_set_ppqn", api.set_ppqn, loaded.error) &&
                resolve(library, "smf_get_track_by_number", api.get_track_by_number, loaded.error) &&
                resolve(library, "smf_track_new", api.track_new, loaded.error) &&
                resolve(library, "smf_add_track", api.add_track, loaded.error) &&
                resolve(library, "smf_track_get_event_by_number", api.track_get_event_by_number, loaded.error) &&
                resolve(library, "smf_event_new_from_pointer", api.event_new_from_pointer, loaded.error) &&
                resolve(library, "smf_event_delete", api.event_delete, loaded.error) &&
                resolve(library, "smf_track_add_event_pulses", api.track_add_event_pulses, loaded.error) &&
                resolve(library, "smf_track_add_eot_pulses", api.track_add_eot_pulses, loaded.error) &&
                resolve(library, "smf_save", api.save, loaded.error) &&
                // glib comes with the library: its log is found through it.
                resolve(library, "g_log_set_default_handler", setLogHandler, loaded.error);
    if (loaded.ok) setLogHandler(keepMessage, nullptr);
    return loaded;
}

}  // namespace

const SmfApi* smfLibrary(std::string& error) {
    static const Loaded loaded = load();
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

std::vector<std::string> takeLibraryMessages() {
    std::vector<std::string> taken = std::move(messages);
    messages.clear();
    return taken;
}

}  // namespace velmo::cli::midi
