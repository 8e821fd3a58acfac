// `velmo play FILE` and `velmo record FILE --seconds N [--rate HZ] [--bits B]`:
// audio through the system audio engine (audio::audioLink()), with the device
// read through CDeviceInterface to explain a refusal and to find the rate in
// force. A file play cannot take, and any bad value, is refused before
// anything is opened; a running stream stops cleanly on Ctrl-C (exit 0), and
// record then still leaves a complete file of what it recorded. Both end,
// after their closing line, with a warning on err() when the device counted
// underruns, overruns or packets out of step while the stream ran
// (device_counters.h); a clean run prints none.
//
// One command's thread. Every wait on the engine is bounded and short, so
// that Ctrl-C is seen; an engine that moves no audio for a few seconds ends
// the command.
#pragma once

#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

int runPlay(Environment& env, const Command& command);
int runRecord(Environment& env, const Command& command);

}  // namespace velmo::cli
