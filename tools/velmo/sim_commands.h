// `velmo sim unplug` and `velmo sim plug [VARIANT]`: the host's simulated
// device pulled out or plugged in at run time, for trying what a cable does.
#pragma once

#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

int runSimUnplug(Environment& env, const Command& command);
int runSimPlug(Environment& env, const Command& command);

}  // namespace velmo::cli
