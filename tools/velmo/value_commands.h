// The commands that show one value and, given one, change it: rate, latency,
// volume, mute, fixed-rate; and save. A value is checked before anything is
// sent; after a change the driver's state is read back, because the driver
// refuses rate and latency changes silently.
//
// Settings-block words are changed the way the control panel changes them:
// read the block, change the words, write the whole block back. The values'
// forms are in command_line.h.
#pragma once

#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

int runRate(Environment& env, const Command& command);
int runLatency(Environment& env, const Command& command);
int runVolume(Environment& env, const Command& command);
int runMute(Environment& env, const Command& command);
int runFixedRate(Environment& env, const Command& command);
int runSave(Environment& env, const Command& command);

}  // namespace velmo::cli
