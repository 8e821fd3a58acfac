// The firmware image files of `velmo dfu`: reading one whole, and writing one
// so that the old file stays in place, whole, until the new one is complete
// (a temporary file in the same directory, flushed to disk, then renamed).
// The two steps of that replacement are also what record writes its
// recordings with.
//
// Plain POSIX file calls; no device.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmo::cli {

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Opens `path` for reading only if it is a regular file (or a link to one):
// checked before the open, opened without waiting (a FIFO or a device never
// blocks the caller), checked again on what was opened. The descriptor, or -1
// with the reason in `error`.
int openRegularFile(const std::string& path, std::string& error);

// "<what> <path>: <the system's reason>", from errno.
std::string fileError(const std::string& what, const std::string& path);

// Creates a hidden temporary file beside `path` (".<name>.velmo-XXXXXX"),
// with the permissions of the file it will replace (or those a new file
// gets), and locked for as long as the descriptor is open, so that a later
// run can tell a file whose writer is gone: its descriptor, or -1.
int createBeside(const std::string& path, std::string& temporary, std::string& error);
// Renames the written and flushed `temporary` to `path` and makes the rename
// durable.
bool putInPlace(const std::string& temporary, const std::string& path, std::string& error);
// Removes the temporary files beside `path` that an earlier run left (killed
// before it could finish): ours by name, regular, this user's, and no longer
// locked by a writer. Returns the names removed.
std::vector<std::string> removeLeftoversBeside(const std::string& path);

class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();  // removes the temporary file unless committed
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file beside `path`, before any device work, so
    // that a path that cannot be written is found out first. What earlier
    // runs left beside it goes first (see removedLeftovers()).
    bool open(const std::string& path, std::string& error);
    // The temporary files of earlier runs that open() removed, for the note
    // that says so.
    const std::vector<std::string>& removedLeftovers() const { return removed_; }
    // Writes `bytes`, flushes them and renames the temporary file to the path.
    bool commit(std::span<const uint8_t> bytes, std::string& error);
    // For a writer of its own (record's sound files): the temporary file's
    // descriptor and name while open, and the flush and rename once the
    // writer is done with the descriptor.
    int descriptor() const { return fd_; }
    const std::string& temporaryPath() const { return temporary_; }
    bool finish(std::string& error);
    // Removes the temporary file; the path is left as it was.
    void discard();

private:
    std::string path_;
    std::vector<std::string> removed_;
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace velmo::cli
