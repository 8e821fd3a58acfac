// The file side of the store: the advisory lock on "<file>.lock", reading the
// whole file, and replacing it atomically (temporary file in the same folder,
// fsync, rename, fsync of the folder). Called by the store only. Knows nothing
// of the text inside, and never writes the registry file in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry/status.h"

namespace registry::file {

// How long a lock request waits for another process before giving up as Busy.
inline constexpr std::chrono::milliseconds kLockTimeout{10000};

class Lock {
public:
    enum class Mode { Shared, Exclusive };

    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

    // Locks `filePath`'s lock file, creating it (mode 0600) when it is
    // missing; a link or anything but a regular file there is IoError. NotFound when the folder does not exist; Busy after
    // kLockTimeout; IoError otherwise, with the reason in `why`.
    Status acquire(const std::string& filePath, Mode mode, std::string& why);
    void release();

private:
    int fd_ = -1;
};

// Creates the folders leading to `filePath` that are missing, mode 0700.
Status makeParentDirectories(const std::string& filePath, std::string& why);

// The whole file into `text`; `exists` false (and Ok) when there is no file.
// TooLarge past `maxBytes`. Only a regular file is read: a link, FIFO,
// directory or device at the name is IoError (and `exists` true), and nothing
// here waits on what stands there.
Status readWhole(const std::string& path, size_t maxBytes, std::string& text, bool& exists, std::string& why);

// Whether the folder of `filePath` may take the registry: a real folder (not
// a link), owned by this user, that no other user can write to. IoError with
// the reason otherwise.
Status checkFolder(const std::string& filePath, std::string& why);

// Removes the temporary files earlier writes of `path` left (a crash between
// create and rename). Call with the exclusive lock held: no write is running.
void removeLeftovers(const std::string& path);

// Replaces `path` with `text` so that a crash leaves either the old or the new
// file: a temporary file of a fresh name, created exclusively (never a file or
// link already there), written, flushed, renamed over `path`, then the folder
// flushed. The folder must pass checkFolder(). A new file gets mode 0600; an
// existing one keeps its permission bits.
Status replaceAtomically(const std::string& path, std::string_view text, std::string& why);

}  // namespace registry::file
