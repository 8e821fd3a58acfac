// The host's state directory (where the registry file lives): made private
// when the host makes it, refused when another user could change it, and
// held by one host at a time, so that two hosts never write each other's
// saved settings. Called once at start-up, from the main thread.
#pragma once

#include <cstdio>
#include <string>

#include "platform/ipc/runtime_dir.h"

namespace velmowdm {

// "<state dir>/velmowdm.lock": held for the host's life.
std::string stateLockPathFor(const std::string& registryPath);

// Makes the directory of `registryPath` when missing (0700), checks it and
// takes its lock into `lock`. False after one line on `err`.
bool takeStateDir(const std::string& registryPath, ipc::InstanceLock& lock, std::FILE* err);

// A registry file that cannot be read is moved aside (and kept) before the
// driver starts, so that the host starts from the factory settings and the
// next save writes a new file; says so once on `err`.
void setAsideUnreadableRegistry(const std::string& registryPath, std::FILE* err);

}  // namespace velmowdm
