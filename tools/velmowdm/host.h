// `velmowdm` without --probe: the host process. It runs the platform on the
// real clock, loads the driver, plugs a simulated device in and serves the
// user-mode programs over the socket in the runtime directory, in the
// foreground, until SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <string>

namespace velmowdm {

// The process exit code: 0 after a clean stop, 1 when the host could not
// start (another host serves the runtime directory, the device did not
// start), 2 for an unknown simulated device.
int runHost(const std::string& variant, std::FILE* out, std::FILE* err);

}  // namespace velmowdm
