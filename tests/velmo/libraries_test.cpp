// What velmo loads: the sound-file library (and the codecs it brings) only
// for the commands that read or write sound files, so that every other
// command starts as fast as the program itself. Each case runs in a process
// of its own that has not played or recorded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

#include "tests/velmo/velmo_rig.h"
#include "tools/velmo/app.h"
#include "tools/velmo/sndfile_library.h"

namespace velmo::testing {
namespace {

bool soundFileLibraryLoaded() {
    void* library = ::dlopen(cli::kSndfileLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

TEST(Libraries, CommandsWithoutSoundFilesNeverLoadTheSoundFileLibrary) {
    ASSERT_FALSE(soundFileLibraryLoaded()) << "linked into the program, so loaded for every command";
    VelmoRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    const std::vector<std::vector<std::string_view>> commands = {
        {"--help"}, {"status"}, {"status", "--json"}, {"settings"}, {"rate"}, {"latency", "4"}, {"dfu", "state"},
    };
    for (const std::vector<std::string_view>& args : commands) {
        const RunResult r = rig.env().take(cli::run(std::span<const std::string_view>(args), rig.env()));
        EXPECT_EQ(r.code, 0) << args.front() << ": " << r.err;
        EXPECT_FALSE(soundFileLibraryLoaded()) << "after velmo " << args.front();
    }
}

}  // namespace
}  // namespace velmo::testing
