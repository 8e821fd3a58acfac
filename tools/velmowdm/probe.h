// `velmowdm --probe`: starts the driver on a simulated device in this process
// and reports what came up, one "key: value" line per fact.
#pragma once

#include <cstdio>
#include <string>

namespace velmowdm {

// Returns the process exit code: 0 when the device started, 1 when it did not.
int runProbe(const std::string& variant, std::FILE* out, std::FILE* err);

}  // namespace velmowdm
