// The MIDI file library is loaded only by the commands that read or write
// MIDI files. Each case runs in a process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/velmo_midi/fake_midi_endpoint.h"
#include "tools/velmo/app.h"
#include "tools/velmo/midi/midi_file.h"

namespace velmo::testing {
namespace {

bool midiFileLibraryLoaded() {
    void* library = ::dlopen(cli::midi::kSmfLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

// Before any test runs: a library linked into the program is loaded by then.
const bool loadedAtStart = midiFileLibraryLoaded();

TEST(MidiLibraries, CommandsWithoutMidiFilesNeverLoadTheMidiFileLibrary) {
    ASSERT_FALSE(loadedAtStart) << "linked into the program, so loaded for every command";
    if (midiFileLibraryLoaded()) GTEST_SKIP() << "an earlier test of this process loaded it (ctest runs each alone)";
    MidiRig rig;
    for (const auto& args :
         {std::vector<std::string_view>{"midi", "ports"}, std::vector<std::string_view>{"midi", "send", "90 3C 64"},
          std::vector<std::string_view>{"midi", "monitor", "--seconds", "1"},
          std::vector<std::string_view>{"--help"}}) {
        const RunResult r = rig.env.take(cli::run(args, rig.env));
        EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
        EXPECT_FALSE(midiFileLibraryLoaded()) << "after velmo " << args[0] << " " << args[1];
    }
}

}  // namespace
}  // namespace velmo::testing
