// The test environment of play and record; see audio_environment.h.
#include "tests/velmo/audio_environment.h"

#include <span>
#include <vector>

#include "tests/support/time_passing.h"
#include "tools/velmo/app.h"

namespace velmo::testing {

uint64_t AudioEnvironment::nowMs() { return uint64_t(km::clock().now() / km::kMillisecond); }

void AudioEnvironment::sleepMs(uint32_t ms) { sleepOnClock(rig_.clock(), km::Nanoseconds(ms) * km::kMillisecond); }

bool AudioEnvironment::interrupted() {
    ++interruptChecks_;
    return catching_ && interruptAt_ && nowMs() >= *interruptAt_;
}

RunResult AudioEnvironment::take(int code) {
    RunResult result{code, out_.str(), err_.str()};
    out_.str("");
    err_.str("");
    catching_ = false;
    interruptAt_.reset();
    return result;
}

}  // namespace velmo::testing

namespace velmo::testing {

RunResult runVelmo(AudioEnvironment& env, std::span<const std::string_view> args) {
    // A command is a program sharing the device: time passes only while it
    // waits, however late the machine schedules it.
    km::ManualClock::Participant taking(env.clock());
    return env.take(cli::run(args, env));
}

RunResult runVelmo(AudioEnvironment& env, std::initializer_list<std::string_view> args) {
    const std::vector<std::string_view> list(args);
    return runVelmo(env, std::span<const std::string_view>(list));
}

}  // namespace velmo::testing
