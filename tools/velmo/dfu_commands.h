// `velmo dfu state|status|upload FILE|download FILE`: the firmware-update
// commands. The files are checked before the device is touched; an upload
// replaces FILE only once the whole image has come.
#pragma once

#include "tools/velmo/command_line.h"
#include "tools/velmo/dfu_transfer.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

int runDfuState(Environment& env, const Command& command);
int runDfuStatus(Environment& env, const Command& command);
int runDfuUpload(Environment& env, const Command& command, const DfuLimits& limits = {});
int runDfuDownload(Environment& env, const Command& command, const DfuLimits& limits = {});

}  // namespace velmo::cli
