// `velmo midi ports | send | play | record | monitor`: the device's MIDI
// ports through the MIDI endpoint (midi_endpoint.h). Bad bytes, a file play
// cannot read and a port the device does not have are refused before
// anything is opened (exit 2); play, record and monitor stop cleanly on
// Ctrl-C, and record then still writes what it recorded.
//
// Times: play gives each message its presentation time (the file's time
// after a short lead), so the port, not this thread, keeps the rhythm;
// record and monitor take the arrival times the port gives.
//
// One command's thread. Every wait on the endpoint is bounded and short, so
// that Ctrl-C is seen; a port that takes nothing for a few seconds ends the
// command.
#pragma once

#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli::midi {

// Record's file: type 0, 5000 pulses per quarter note at 120 quarter notes
// a minute, so that a pulse is 100 microseconds (a third of a MIDI 1.0 byte
// on the wire).
inline constexpr uint32_t kRecordPpqn = 5000;
inline constexpr uint32_t kRecordTempo = 500000;
inline constexpr uint32_t kMicrosecondsPerPulse = kRecordTempo / kRecordPpqn;
// How far ahead of the port's clock play queues, and the lead before its first message.
inline constexpr uint64_t kPlayAheadUs = 200000;
inline constexpr uint64_t kPlayLeadUs = 50000;

int runPorts(Environment& env, const Command& command);
int runSend(Environment& env, const Command& command);
int runPlay(Environment& env, const Command& command);
int runRecord(Environment& env, const Command& command);
int runMonitor(Environment& env, const Command& command);

}  // namespace velmo::cli::midi
