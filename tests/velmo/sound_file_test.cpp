// Reading and writing sound files: what a file is said to hold, the samples
// that come out, and recordings that appear only once complete.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "tests/velmo/velmo_rig.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/sound_file.h"

namespace velmo::testing {
namespace {

using cli::Container;
using cli::Encoding;

// Checks velmo's sound file code against libsndfile: files written by writeSound are read with
// SoundFileReader, and files written by RecordingFile are read back with readSound. The samples
// come from testSignal at the width under test, so they can be compared for equality. A recording
// goes through reserve, begin, one or more writes and commit, and the tests look at the directory
// before and after that last step. A FileCase pairs a libsndfile format with what the reader
// should say about it; bits is 0 where the encoding has no width to report.
struct FileCase {
    const char* name;
    int format;
    int channels;
    Container container;
    Encoding encoding;
    uint32_t bits;
};

TEST(SoundFileReader, SaysWhatTheFileHoldsAndReadsItsSamplesExactly) {
    ScratchDir dir;
    for (const FileCase& c : {
             FileCase{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, Container::Wav, Encoding::Integer, 16},
             FileCase{"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, Container::Wav, Encoding::Integer, 24},
             FileCase{"c.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 2, Container::Wav, Encoding::Integer, 32},
             FileCase{"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, Container::Flac, Encoding::Integer, 24},
             FileCase{"e.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, Container::Flac, Encoding::Integer, 16},
             FileCase{"f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, Container::Wav, Encoding::Integer, 8},
             FileCase{"g.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, Container::Wav, Encoding::Float, 32},
             FileCase{"h.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, Container::Other, Encoding::Integer, 16},
             FileCase{"i.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2, Container::Wav, Encoding::Other, 0},
         }) {
        SCOPED_TRACE(c.name);
        // Float and u-law files are checked for their description only, so the width of their
        // signal does not matter and 8 will do.
        const uint32_t bits = c.encoding == Encoding::Integer ? c.bits : 8;
        const Sound sound{c.format, 48000, c.channels, testSignal(300, c.channels, int(bits))};
        ASSERT_TRUE(writeSound(dir.file(c.name), sound));

        cli::SoundFileReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(dir.file(c.name), error)) << error;
        EXPECT_EQ(reader.info().container, c.container);
        EXPECT_EQ(reader.info().encoding, c.encoding);
        EXPECT_EQ(reader.info().bits, c.bits);
        EXPECT_EQ(reader.info().rate, 48000u);
        EXPECT_EQ(reader.info().channels, uint32_t(c.channels));
        EXPECT_EQ(reader.info().frames, 300u);
        if (c.encoding != Encoding::Integer) continue;
        // In chunks smaller than the file, to the end.
        std::vector<int32_t> all, chunk(128 * size_t(c.channels));
        // The starting 1 only lets the loop begin; read then sets the count. With full chunks, 300
        // frames arrive as 128, 128 and 44, and a last read of 0 adds nothing and ends the loop.
        for (size_t frames = 1; frames != 0;) {
            ASSERT_TRUE(reader.read(chunk, frames, error)) << error;
            all.insert(all.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(frames * size_t(c.channels)));
        }
        EXPECT_EQ(all, sound.samples);
    }
}

TEST(SoundFileReader, NamesWhyAFileCannotBeRead) {
    ScratchDir dir;
    // A regular file that can be opened but has no sound header, so it gets past the two earlier
    // refusals and reaches the third.
    writeFile(dir.file("noise.wav"), std::vector<uint8_t>(100, 0x5A));
    cli::SoundFileReader reader;
    std::string error;
    EXPECT_FALSE(reader.open(dir.file("missing.wav"), error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_FALSE(reader.open(dir.path(), error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(reader.open(dir.file("noise.wav"), error));
    EXPECT_NE(error.find("as a sound file"), std::string::npos) << error;
}

TEST(RecordingFile, AppearsOnlyWhenCompleteAndHoldsTheSamples) {
    ScratchDir dir;
    // The order matters: the second case writes over the r.wav of the first, while the first and
    // third find no earlier recording under their name.
    for (const auto& [name, bits] : {std::pair{"r.wav", 16u}, {"r.wav", 32u}, {"r.flac", 24u}}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(bits));
        const std::string path = dir.file(name);
        const std::vector<int32_t> samples = testSignal(1000, 2, int(bits));
        cli::RecordingFile file;
        std::string error;
        ASSERT_TRUE(file.reserve(path, error)) << error;
        ASSERT_TRUE(file.begin(cli::containerFor(path), 96000, bits, error)) << error;
        // The span counts samples, not frames: 800 stereo samples are 400 frames and the remaining
        // 1200 are 600, which makes the 1000 expected below.
        ASSERT_TRUE(file.write(std::span(samples).first(800), error)) << error;
        ASSERT_TRUE(file.write(std::span(samples).subspan(800), error)) << error;
        EXPECT_EQ(file.frames(), 1000u);
        // Read before commit: only the 32-bit case finds a file here, the stereo one from the
        // first case. In the other two readSound has nothing to read and returns 0 channels.
        EXPECT_EQ(readSound(path).channels, name == std::string("r.wav") && bits == 32u ? 2 : 0)
            << "the earlier recording stays until the new one is complete";
        ASSERT_TRUE(file.commit(error)) << error;

        const Sound back = readSound(path);
        EXPECT_EQ(back.rate, 96000);
        EXPECT_EQ(back.format & SF_FORMAT_TYPEMASK, name == std::string("r.flac") ? SF_FORMAT_FLAC : SF_FORMAT_WAV);
        EXPECT_EQ(back.samples, samples);
    }
    // Any other name would be a working file that commit had left in the directory.
    for (const std::string& n : dir.names()) EXPECT_TRUE(n == "r.wav" || n == "r.flac") << n;
}

TEST(RecordingFile, AnUnfinishedRecordingLeavesNothingBehind) {
    ScratchDir dir;
    {
        // The inner block ends the object's life without a commit, so the directory is inspected
        // after its destructor has run.
        cli::RecordingFile file;
        std::string error;
        ASSERT_TRUE(file.reserve(dir.file("r.wav"), error));
        ASSERT_TRUE(file.begin(Container::Wav, 48000, 24, error));
        ASSERT_TRUE(file.write(testSignal(10, 2, 24), error));
    }
    EXPECT_TRUE(dir.names().empty());
}

TEST(RecordingFile, FlacHoldsAtMost24Bits) {
    EXPECT_TRUE(cli::canWrite(Container::Wav, 32));
    EXPECT_TRUE(cli::canWrite(Container::Flac, 24));
    EXPECT_FALSE(cli::canWrite(Container::Flac, 32));
    // The ending is matched without regard to case and only the last one counts. A name without a
    // dot is no ending, so "flac" falls back to WAV.
    EXPECT_EQ(cli::containerFor("take.FLAC"), Container::Flac);
    EXPECT_EQ(cli::containerFor("take.flac.wav"), Container::Wav);
    EXPECT_EQ(cli::containerFor("flac"), Container::Wav);
}

}  // namespace
}  // namespace velmo::testing
