// The default location of the registry file.
#include "platform/registry/default_path.h"

#include <cstdlib>
#include <string_view>

namespace registry {

namespace {

bool set(const char* value) { return value && *value; }

// Trailing slashes go before one is added, so "/srv/velmo//" with "registry.txt" gives
// "/srv/velmo/registry.txt". The loop stops at a single character, so "/" survives as the root
// folder and gives "/registry.txt".
std::string join(std::string_view folder, std::string_view rest) {
    std::string path(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += '/';
    path += rest;
    return path;
}

}  // namespace

std::string defaultPathFrom(const char* velmoStateDir, const char* xdgStateHome, const char* home) {
    if (set(velmoStateDir)) return join(velmoStateDir, "registry.txt");
    // set() has to come first: it keeps the [0] from reading through a null pointer.
    if (set(xdgStateHome) && xdgStateHome[0] == '/') return join(xdgStateHome, "velmo/registry.txt");
    if (set(home)) return join(home, ".local/state/velmo/registry.txt");
    return {};
}

std::string defaultPath() {
    return defaultPathFrom(std::getenv("VELMO_STATE_DIR"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

}  // namespace registry
