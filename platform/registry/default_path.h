// Where the registry file lives when a program does not say. Called by the
// programs (and the platform's device layer) when they open their Store.
// Only reads the environment; creating the folders is the store's job.
#pragma once

#include <string>

namespace registry {

// $VELMO_STATE_DIR/registry.txt when that is set, else
// $XDG_STATE_HOME/velmo/registry.txt (only an absolute XDG_STATE_HOME counts),
// else $HOME/.local/state/velmo/registry.txt. Empty variables count as unset.
// "" when none applies; Store("") then fails every call rather than guess.
std::string defaultPath();

// The same rule on given values (nullptr for unset), for callers and tests
// that do not want the process environment.
std::string defaultPathFrom(const char* velmoStateDir, const char* xdgStateHome, const char* home);

}  // namespace registry
