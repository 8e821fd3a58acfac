// Reading and writing sound files with libsndfile, loaded on first use
// (sndfile_library.h); see sound_file.h.
#include "tools/velmo/sound_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "tools/velmo/image_file.h"
#include "tools/velmo/sndfile_library.h"

namespace velmo::cli {

namespace {

// The library, once a file of it is open (which needed it loaded).
const SndfileApi& loadedApi() {
    // The dereference needs a table that loaded. Callers come here only with file_ set, which took
    // a successful sndfile call, and later calls give the same answer, so the error text is not
    // needed.
    std::string unused;
    return *sndfile(unused);
}

// Works for a container or a subtype on its own, since libsndfile looks up either. A format it
// cannot name is shown by its number, so messages still have something to say.
std::string formatName(const SndfileApi& sf, int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf.command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "format " + std::to_string(format);
    return info.name;
}

// The mask removes the subtype and byte-order bits, leaving the container alone. The extended and
// 64-bit forms of WAV count as plain WAV.
Container containerOf(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64: return Container::Wav;
        case SF_FORMAT_FLAC: return Container::Flac;
        default: return Container::Other;
    }
}

struct EncodingEntry {
    int subtype;
    Encoding encoding;
    uint32_t bits;
};

constexpr EncodingEntry kEncodings[] = {
    {SF_FORMAT_PCM_S8, Encoding::Integer, 8},  {SF_FORMAT_PCM_U8, Encoding::Integer, 8},
    {SF_FORMAT_PCM_16, Encoding::Integer, 16}, {SF_FORMAT_PCM_24, Encoding::Integer, 24},
    {SF_FORMAT_PCM_32, Encoding::Integer, 32}, {SF_FORMAT_FLOAT, Encoding::Float, 32},
    {SF_FORMAT_DOUBLE, Encoding::Float, 64},
};

// Encoding and bits are set to Other and 0 before the search, so a subtype that is not in the
// table keeps those values and only its name tells it apart.
void describeEncoding(const SndfileApi& sf, int format, SoundFileInfo& info) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    info.encodingName = formatName(sf, subtype);
    info.encoding = Encoding::Other;
    info.bits = 0;
    for (const EncodingEntry& entry : kEncodings) {
        if (entry.subtype != subtype) continue;
        info.encoding = entry.encoding;
        info.bits = entry.bits;
    }
}

// 0 means that no integer subtype has this width; canWrite turns it into a refusal before begin
// builds a format from it.
int subtypeFor(uint32_t bits) {
    switch (bits) {
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        case 32: return SF_FORMAT_PCM_32;
        default: return 0;
    }
}

// Other would come out as WAV here, so canWrite rejects it before calling this.
int majorFor(Container container) { return container == Container::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV; }

}  // namespace

SoundFileReader::~SoundFileReader() {
    if (file_ != nullptr) loadedApi().close(file_);
}

// Loads the library first, then opens the path, and fills info_ only after libsndfile has accepted
// the file. No samples are read here.
bool SoundFileReader::open(const std::string& path, std::string& error) {
    const SndfileApi* api = sndfile(error);
    if (api == nullptr) return false;
    // Never waits on a FIFO or a device, whatever the name turns out to be.
    const int fd = openRegularFile(path, error);
    if (fd < 0) return false;
    SF_INFO sf{};
    // SF_TRUE gives the descriptor to the sound file, so closing file_ later closes it too.
    file_ = api->open_fd(fd, SFM_READ, &sf, SF_TRUE);
    if (file_ == nullptr) {
        ::close(fd);
        // There is no handle to ask after a failed open; with null, libsndfile describes the
        // failure of the open itself.
        error = "cannot read " + path + " as a sound file: " + api->strerror(nullptr);
        return false;
    }
    info_ = {};
    info_.container = containerOf(sf.format);
    info_.containerName = formatName(*api, sf.format & SF_FORMAT_TYPEMASK);
    describeEncoding(*api, sf.format, info_);
    // Negative values become 0 instead of wrapping: -1 cast straight to uint32_t would read as
    // 4294967295.
    info_.rate = sf.samplerate > 0 ? static_cast<uint32_t>(sf.samplerate) : 0;
    info_.channels = sf.channels > 0 ? static_cast<uint32_t>(sf.channels) : 0;
    info_.frames = sf.frames > 0 ? static_cast<uint64_t>(sf.frames) : 0;
    return true;
}

bool SoundFileReader::read(std::span<int32_t> samples, size_t& frames, std::string& error) {
    frames = 0;
    // The channel count divides the buffer size below, so 0 has to be turned away here.
    if (file_ == nullptr || info_.channels == 0) {
        error = "no file is open";
        return false;
    }
    // Rounds down to whole frames: 1000 samples at 6 channels ask for 166 frames and leave the
    // last 4 samples untouched.
    const sf_count_t wanted = static_cast<sf_count_t>(samples.size() / info_.channels);
    const SndfileApi& sf = loadedApi();
    const sf_count_t got = sf.readf_int(file_, samples.data(), wanted);
    // A short read is either the end of the file or a failure, and only the library's error state
    // tells them apart. On failure frames stays 0, even if some frames arrived.
    if (got < wanted && sf.error(file_) != SF_ERR_NO_ERROR) {
        error = std::string("the file cannot be read on: ") + sf.strerror(file_);
        return false;
    }
    frames = got > 0 ? static_cast<size_t>(got) : 0;
    return true;
}

// Compares the last five characters without regard to case, so "take.FLAC" gives FLAC. Shorter
// names return early, which also keeps the subtraction from wrapping below zero.
Container containerFor(const std::string& path) {
    constexpr std::string_view kFlac = ".flac";
    if (path.size() < kFlac.size()) return Container::Wav;
    const std::string tail = path.substr(path.size() - kFlac.size());
    return strcasecmp(tail.c_str(), kFlac.data()) == 0 ? Container::Flac : Container::Wav;
}

// Asks libsndfile about the pairing instead of keeping a list here. The answer is also false when
// the library cannot be loaded.
bool canWrite(Container container, uint32_t bits) {
    if (container == Container::Other || subtypeFor(bits) == 0) return false;
    std::string error;
    const SndfileApi* api = sndfile(error);
    if (api == nullptr) return false;
    SF_INFO sf{};
    // The rate only completes the question; begin passes the real one when it opens the file.
    sf.samplerate = 48000;
    sf.channels = 2;
    sf.format = majorFor(container) | subtypeFor(bits);
    return api->format_check(&sf) != 0;
}

const char* containerText(Container container) {
    switch (container) {
        case Container::Wav: return "WAV";
        case Container::Flac: return "FLAC";
        case Container::Other: break;
    }
    return "other";
}

RecordingFile::~RecordingFile() { discard(); }

// Closes the sound file before dropping the target, because libsndfile may still write to the
// target's descriptor while closing. file_ is cleared, so a second call does not close it twice.
void RecordingFile::discard() {
    if (file_ != nullptr) loadedApi().close(file_);
    file_ = nullptr;
    target_.discard();
}

// Any recording still in progress on this object is dropped before the new path is taken.
bool RecordingFile::reserve(const std::string& path, std::string& error) {
    discard();
    path_ = path;
    return target_.open(path, error);
}

bool RecordingFile::begin(Container container, uint32_t rate, uint32_t bits, std::string& error) {
    const SndfileApi* api = sndfile(error);
    if (api == nullptr) return false;
    // A negative descriptor means that reserve has not succeeded, and a set file_ means that begin
    // already ran. Either way nothing is opened.
    if (target_.descriptor() < 0 || file_ != nullptr || !canWrite(container, bits)) {
        error = "cannot start the recording file";
        return false;
    }
    SF_INFO sf{};
    sf.samplerate = static_cast<int>(rate);
    sf.channels = 2;
    sf.format = majorFor(container) | subtypeFor(bits);
    // The descriptor stays ours: it is flushed and closed after libsndfile
    // has written the final header.
    file_ = api->open_fd(target_.descriptor(), SFM_WRITE, &sf, SF_FALSE);
    if (file_ == nullptr) {
        error = std::string("cannot write a sound file beside ") + path_ + ": " + api->strerror(nullptr);
        return false;
    }
    frames_ = 0;
    return true;
}

bool RecordingFile::write(std::span<const int32_t> stereo, std::string& error) {
    if (file_ == nullptr) {
        error = "the recording file is not open";
        return false;
    }
    // Counts frames, not samples: 960 interleaved values are 480 frames.
    const sf_count_t frames = static_cast<sf_count_t>(stereo.size() / 2);
    const SndfileApi& sf = loadedApi();
    // A partial write counts as a failure, and frames_ then leaves out the whole block.
    if (sf.writef_int(file_, stereo.data(), frames) != frames) {
        error = "cannot write " + target_.temporaryPath() + ": " + sf.strerror(file_);
        return false;
    }
    frames_ += static_cast<uint64_t>(frames);
    return true;
}

// Closing comes first because libsndfile completes the header then; only after that may the target
// put the file in place.
bool RecordingFile::commit(std::string& error) {
    if (file_ == nullptr) {
        error = "the recording file is not open";
        return false;
    }
    const SndfileApi& sf = loadedApi();
    const int closed = sf.close(file_);
    // The handle is gone whether or not closing went well, so it is cleared before discard could
    // close it again.
    file_ = nullptr;
    if (closed != SF_ERR_NO_ERROR) {
        // With the handle closed, the text has to come from the returned code alone.
        error = "cannot finish " + target_.temporaryPath() + ": " + sf.error_number(closed);
        discard();
        return false;
    }
    return target_.finish(error);
}

}  // namespace velmo::cli
