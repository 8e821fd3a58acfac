// velmo's play and record in this process through the system audio engine:
// the client rig (the real driver on the simulated device, on the manual
// clock), an audio::LocalAudioLink over an engine on the rig's plug-and-play
// manager installed as this process's audio link, and the test environment.
// The device keeps enough of its output for a test to find a whole file in it.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/audio/local_link.h"
#include "tests/support/client_rig.h"
#include "tests/velmo/audio_environment.h"
#include "tests/velmo/sound_files.h"

namespace velmo::testing {

// The default device, keeping its last 2^17 output frames (0.68 s at 192 kHz).
device::Config deviceKeepingItsOutput(device::Config config = {});

class AudioRig {
public:
    explicit AudioRig(device::Config config = deviceKeepingItsOutput());
    ~AudioRig();
    AudioRig(const AudioRig&) = delete;
    AudioRig& operator=(const AudioRig&) = delete;

    RunResult run(std::initializer_list<std::string_view> args) { return runVelmo(env_, args); }
    RunResult run(const std::vector<std::string_view>& args) { return runVelmo(env_, args); }

    ClientRig& client() { return client_; }
    device::SimulatedDevice& device() { return client_.device(); }
    AudioEnvironment& env() { return env_; }
    audio::AudioLink& link() { return link_; }

private:
    ClientRig client_;
    audio::LocalAudioLink link_;
    AudioEnvironment env_;
};

// The frames of a stereo sound, as the device carries them.
std::vector<device::Frame> framesOf(const Sound& sound);

// Where `stereo` (interleaved, left-justified) begins as one unbroken run in
// what the device heard, or npos.
size_t findRun(const std::vector<device::Frame>& heard, const std::vector<int32_t>& stereo);
// For a message: how many of the frames of `stereo` follow its first frame
// unbroken in `heard`, from the first place where that frame is.
std::string describeRun(const std::vector<device::Frame>& heard, const std::vector<int32_t>& stereo);

}  // namespace velmo::testing
