// Scratch folders; see scratch_dir.h.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmo::testing {

namespace {

// Room for the folder's own name and a socket's name in the 108 bytes of a
// socket path.
constexpr size_t kLongestBase = 48;

std::string base() {
    const char* set = std::getenv("TMPDIR");
    if (set == nullptr || *set == '\0' || std::strlen(set) > kLongestBase) return "/tmp";
    return set;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& tag) {
    std::string pattern = base() + "/velmo-" + tag + "-XXXXXX";
    // mkdtemp makes the folder 0700: other users' processes cannot plant files in it.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a scratch folder like " << pattern;
        return;
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::names() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velmo::testing
