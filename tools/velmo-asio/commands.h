// The commands of velmo-asio, an ASIO host on the command line:
//
//   velmo-asio list                          the registry's ASIO driver list
//   velmo-asio info [--driver NAME]          what a host learns from the driver
//   velmo-asio play FILE [--driver NAME]     plays a WAV or FLAC file through it
//   velmo-asio record FILE --seconds N [--rate HZ] [--driver NAME]
//   velmo-asio loopback [--seconds N] [--rate HZ] [--driver NAME]
//                                            round trip and switch timing on a
//                                            loop-back device
//
// Without --driver the host takes velmoasio when it is registered, else the
// first driver listed, and says which. Each command says what it did; a
// failure is one line on stderr and a non-zero exit (the codes of
// tools/velmo/environment.h). A reset request from the driver rebuilds the
// stream: stop, disposeBuffers, release, create, init, createBuffers, start.
// When the new driver object does not come up (the device was removed) the
// command says so in one line and exits with 1, keeping what a recording
// had gathered.
//
// The host's thread runs COM, the driver's window messages and the files;
// the driver's thread runs the switches (asio_host.h).
#pragma once

#include <string_view>
#include <vector>

#include "tools/velmo/environment.h"

namespace velmo::asiohost {

int run(const std::vector<std::string_view>& args, cli::Environment& env);

}  // namespace velmo::asiohost
