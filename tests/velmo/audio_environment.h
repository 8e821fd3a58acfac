// The environment play and record run in here: the rig's manual clock as the
// wall clock (a wait lets time pass, as its participants allow; each command
// takes part in the clock while it runs), the output captured, err() a terminal or
// not as a test wants, and a Ctrl-C that arrives when the clock reaches a
// given time - once the command has asked for it, as the real one only
// reaches a command that catches it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "tests/support/rig.h"
#include "tests/velmo/velmo_rig.h"
#include "tools/velmo/environment.h"

namespace velmo::testing {

class AudioEnvironment final : public cli::Environment {
public:
    explicit AudioEnvironment(Rig& rig) : rig_(rig) {}

    std::ostream& out() override { return out_; }
    std::ostream& err() override { return err_; }
    bool errIsTerminal() override { return terminal; }
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    std::string hostLocation() override { return "in this process"; }
    void catchInterrupts() override { catching_ = true; }
    bool interrupted() override;

    // How often the command has looked for a Ctrl-C; a recording first looks
    // once its stream runs. Any thread may read it.
    uint64_t interruptChecks() const { return interruptChecks_.load(); }
    // Ctrl-C `ms` from now on the rig's clock.
    void interruptAfter(uint64_t ms) { interruptAt_ = nowMs() + ms; }
    RunResult take(int code);
    km::ManualClock& clock() { return rig_.clock(); }

    bool terminal = false;

private:
    Rig& rig_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::optional<uint64_t> interruptAt_;
    bool catching_ = false;
    std::atomic<uint64_t> interruptChecks_{0};
};

}  // namespace velmo::testing

namespace velmo::testing {

// One velmo command in `env`.
RunResult runVelmo(AudioEnvironment& env, std::span<const std::string_view> args);
RunResult runVelmo(AudioEnvironment& env, std::initializer_list<std::string_view> args);

}  // namespace velmo::testing
