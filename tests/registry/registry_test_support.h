// Helpers shared by the registry tests: status names in failure messages and
// whole-file reads and writes (a scratch folder per test is ScratchDir).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/registry/status.h"
#include "tests/support/scratch_dir.h"

namespace registry {
inline void PrintTo(Status status, std::ostream* out) { *out << toString(status); }
}  // namespace registry

namespace registry_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace registry_test
