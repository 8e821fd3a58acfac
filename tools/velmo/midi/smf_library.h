// libsmf, the Standard MIDI File library, loaded on first use: only
// `velmo midi play` and `velmo midi record` read or write MIDI files, and
// loading the library (with glib, which it brings) when the program starts
// would cost every other command. As with libsndfile (sndfile_library.h),
// the functions are looked up once by their published names; the header
// gives the types.
//
// The library reports bad files through glib's log, which would print
// lines of its own on stderr: they are caught instead, for the command's
// one error line or its warning (takeLibraryMessages()).
//
// Any thread; the first call loads, later ones return the same table. The
// library stays loaded for the life of the process.
#pragma once

// smf.h includes glib.h inside its extern "C" block, where glib's C++ parts cannot be:
// glib comes first.
#include <glib.h>
#include <smf.h>

#include <string>
#include <vector>

#include "tools/velmo/midi/midi_file.h"

namespace velmo::cli::midi {

struct SmfApi {
    smf_t* (*load_from_memory)(const void* buffer, int length);
    smf_t* (*create)();
    void (*destroy)(smf_t* smf);
    int (*set_format)(smf_t* smf, int format);
    int (*set_ppqn)(smf_t* smf, int ppqn);
    smf_track_t* (*get_track_by_number)(const smf_t* smf, int number);
    smf_track_t* (*track_new)();
    void (*add_track)(smf_t* smf, smf_track_t* track);
    smf_event_t* (*track_get_event_by_number)(const smf_track_t* track, int number);
    smf_event_t* (*event_new_from_pointer)(void* data, int length);
    void (*event_delete)(smf_event_t* event);
    void (*track_add_event_pulses)(smf_track_t* track, smf_event_t* event, int pulses);
    int (*track_add_eot_pulses)(smf_track_t* track, int pulses);
    int (*save)(smf_t* smf, const char* path);
};

// The table, or null with `error` saying why the library cannot be used.
const SmfApi* smfLibrary(std::string& error);
// What the library logged on this thread since the last call, in order.
std::vector<std::string> takeLibraryMessages();

}  // namespace velmo::cli::midi
