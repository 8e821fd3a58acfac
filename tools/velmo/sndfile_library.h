// libsndfile, loaded on first use. Only play and record read or write sound
// files; loading the library (and the codec libraries it brings) when the
// program starts would cost every other command, `velmo status` and
// `velmo --help` too, more than their own work. The functions velmo calls
// are looked up once, by their published names, and reached through this
// table; the library's header still gives the types and constants.
//
// Any thread; the first call loads, later ones return the same table. The
// library stays loaded for the life of the process.
#pragma once

#include <sndfile.h>

#include <string>

namespace velmo::cli {

struct SndfileApi {
    SNDFILE* (*open_fd)(int fd, int mode, SF_INFO* info, int closeDescriptor);
    int (*close)(SNDFILE* file);
    const char* (*strerror)(SNDFILE* file);
    int (*error)(SNDFILE* file);
    const char* (*error_number)(int errnum);
    sf_count_t (*readf_int)(SNDFILE* file, int* samples, sf_count_t frames);
    sf_count_t (*writef_int)(SNDFILE* file, const int* samples, sf_count_t frames);
    int (*command)(SNDFILE* file, int command, void* data, int size);
    int (*format_check)(const SF_INFO* info);
};

// The table, or null with `error` saying why the library cannot be used
// (the same answer on every later call).
const SndfileApi* sndfile(std::string& error);

// The library's file name, for messages and for checks that it was not loaded.
inline constexpr const char* kSndfileLibrary = "libsndfile.so.1";

}  // namespace velmo::cli
