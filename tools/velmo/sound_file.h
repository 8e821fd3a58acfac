// Sound files through libsndfile. Reading: what a file holds (container,
// sample encoding and width, rate, channels, length), told before a single
// sample is read so that play can refuse it first, then its frames as 32-bit
// left-justified integers. Writing a recording: stereo integer PCM in WAV or
// FLAC, into a temporary file beside its name that is renamed to the name
// only once the file is complete, its header saying how long it is; an
// unfinished recording leaves nothing behind.
//
// One command's thread; no device.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/velmo/image_file.h"

struct sf_private_tag;

namespace velmo::cli {

enum class Container { Wav, Flac, Other };
enum class Encoding { Integer, Float, Other };

struct SoundFileInfo {
    Container container = Container::Other;
    std::string containerName;  // as libsndfile names it, for messages
    Encoding encoding = Encoding::Other;
    std::string encodingName;
    uint32_t bits = 0;  // integer or float width; 0 for other encodings
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint64_t frames = 0;
};

class SoundFileReader {
public:
    SoundFileReader() = default;
    ~SoundFileReader();
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;

    bool open(const std::string& path, std::string& error);
    const SoundFileInfo& info() const { return info_; }
    // Fills `samples` with whole frames (info().channels samples each); `frames`
    // is how many, 0 at the end of the file.
    bool read(std::span<int32_t> samples, size_t& frames, std::string& error);

private:
    sf_private_tag* file_ = nullptr;
    SoundFileInfo info_;
};

// The container a recording named `path` gets: FLAC for ".flac", else WAV.
Container containerFor(const std::string& path);
// Whether `container` holds integer samples of `bits`; FLAC holds at most 24.
bool canWrite(Container container, uint32_t bits);
const char* containerText(Container container);

class RecordingFile {
public:
    RecordingFile() = default;
    ~RecordingFile();  // an uncommitted recording is removed
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates the temporary file, before any device work, so that a path
    // that cannot be written is found out first; removes what earlier runs
    // that were killed left beside the path.
    bool reserve(const std::string& path, std::string& error);
    const std::vector<std::string>& removedLeftovers() const { return target_.removedLeftovers(); }
    // Starts the sound file in it: stereo, `rate` Hz, `bits`-bit integers.
    bool begin(Container container, uint32_t rate, uint32_t bits, std::string& error);
    // Interleaved stereo, left-justified.
    bool write(std::span<const int32_t> stereo, std::string& error);
    // Ends the file, flushes it to disk and puts it in place of the path.
    bool commit(std::string& error);
    uint64_t frames() const { return frames_; }

private:
    void discard();

    std::string path_;
    ReplacementFile target_;
    sf_private_tag* file_ = nullptr;
    uint64_t frames_ = 0;
};

}  // namespace velmo::cli
