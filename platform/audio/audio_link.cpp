// Which link this process's audio goes through: the installed one, else the
// velmowdm host's, found the first time it is needed. Any thread.
#include "platform/audio/audio_link.h"

#include <atomic>

#include "platform/ipc/host_audio_link.h"
#include "platform/ipc/runtime_dir.h"

namespace audio {

namespace {

std::atomic<AudioLink*> installed{nullptr};

AudioLink* hostLink() {
    // Kept to the end of the process: streams may still be closed by static
    // destructors, and the system closes the sockets at exit anyway.
    static AudioLink* link = new ipc::HostAudioLink(ipc::socketPathIn(ipc::runtimeDir()));
    return link;
}

}  // namespace

AudioLink* audioLink() {
    if (AudioLink* link = installed.load()) return link;
    return hostLink();
}

void installAudioLink(AudioLink* link) { installed.store(link); }

}  // namespace audio
