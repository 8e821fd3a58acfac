// The audio rig; see audio_rig.h.
#include "tests/velmo/audio_rig.h"

#include <algorithm>
#include <string>

namespace velmo::testing {

// Runs play and record against a simulated device inside the test process and compares the audio
// that comes out with the audio that went in. The rig installs its audio link for the whole
// process while it lives, so rigs must not overlap. A test turns a sound file into device frames,
// looks for it as one exact run, and asks for a description of the break when the run is not
// there.
device::Config deviceKeepingItsOutput(device::Config config) {
    // This is 131072 frames, so a sound of more than about 2.97 s at 44100 Hz cannot be found
    // whole in the history.
    config.analog.playbackHistoryFrames = 1u << 17;
    return config;
}

// The link and the environment are both built from the client rig, so client_ must stay declared
// before them in the class.
AudioRig::AudioRig(device::Config config)
    : client_(std::move(config)), link_(client_.rig().machine().pnp()), env_(client_.rig()) {
    audio::installAudioLink(&link_);
}

// The body runs before the members are destroyed, so the process lets go of the link while link_
// still exists.
AudioRig::~AudioRig() { audio::installAudioLink(nullptr); }

// The sound must be stereo: frame 3 is taken from samples 6 and 7, whatever the channel count
// says.
std::vector<device::Frame> framesOf(const Sound& sound) {
    std::vector<device::Frame> frames(sound.frames());
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = {sound.samples[2 * i], sound.samples[2 * i + 1]};
    return frames;
}

// An empty sound counts as not found, so a test cannot pass by looking for nothing.
size_t findRun(const std::vector<device::Frame>& heard, const std::vector<int32_t>& stereo) {
    const size_t frames = stereo.size() / 2;
    if (frames == 0 || heard.size() < frames) return std::string::npos;
    // The last start still leaves room for the whole run: with 10 frames heard and 4 sought,
    // starts 0 to 6 are tried.
    for (size_t start = 0; start + frames <= heard.size(); ++start) {
        size_t i = 0;
        while (i < frames && heard[start + i] == device::Frame{stereo[2 * i], stereo[2 * i + 1]}) ++i;
        if (i == frames) return start;
    }
    return std::string::npos;
}

std::string describeRun(const std::vector<device::Frame>& heard, const std::vector<int32_t>& stereo) {
    const size_t frames = stereo.size() / 2;
    if (frames == 0) return "nothing to find";
    const auto at = [&](size_t i) { return device::Frame{stereo[2 * i], stereo[2 * i + 1]}; };
    const auto first = std::find(heard.begin(), heard.end(), at(0));
    if (first == heard.end()) return "the first frame is nowhere";
    size_t run = 0;
    while (run < frames && first + std::ptrdiff_t(run) != heard.end() && first[std::ptrdiff_t(run)] == at(run)) ++run;
    std::string said = "from frame " + std::to_string(first - heard.begin()) + " on, " + std::to_string(run) + " of " +
                       std::to_string(frames) + " frames follow unbroken";
    // A complete run must return here, since at(run) below would read past the end of the samples.
    if (run == frames) return said;
    // Where the file goes on, if it does: a gap of silence, or frames left out.
    const auto broken = first + std::ptrdiff_t(run);
    // This check has to precede the lines below, which dereference `broken`.
    if (broken == heard.end()) return said + ", then the recording ends";
    said += std::string(", then ") + (broken->left == 0 && broken->right == 0 ? "silence" : "other frames");
    // With A B C D played and A B 0 0 C D heard, the run is 2 and C is found two frames after the
    // break, so frame 2 comes 2 frames late.
    const auto again = std::find(broken, heard.end(), at(run));
    if (again != heard.end())
        return said + "; the file's frame " + std::to_string(run) + " comes " + std::to_string(again - broken) +
               " frames late";
    // With A B C D played and A B D heard, C is nowhere after the break, but the frame at the
    // break matches frame 3, so one frame was left out.
    for (size_t later = run + 1; later < frames; ++later)
        if (*broken == at(later))
            return said + " from the file's frame " + std::to_string(later) + " on (" + std::to_string(later - run) +
                   " frames left out)";
    return said;
}

}  // namespace velmo::testing
