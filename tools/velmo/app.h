// velmo's entry: parse the arguments, run the one command, return its exit
// code. main() calls it with the real environment, tests with theirs.
#pragma once

#include <span>
#include <string_view>

#include "tools/velmo/environment.h"

namespace velmo::cli {

// `args` without the program name.
int run(std::span<const std::string_view> args, Environment& env);

}  // namespace velmo::cli
