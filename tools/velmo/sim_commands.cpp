// The host does the work and words the outcome; see sim_commands.h.
#include "tools/velmo/sim_commands.h"

#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

// Plugs or unplugs the host's simulated device through one helper, ask, which turns the host's
// reply into output and an exit code.
int ask(Environment& env, bool plug, const std::string& variant) {
    std::string line;
    const bool done = env.askSimulatedDevice(plug, variant, line);
    // An empty line counts as no answer whatever done says, so it is tested first.
    if (line.empty()) {
        const std::string why = env.hostUnreachable(0);
        return fail(env, kExitUnreachable, why.empty() ? "the velmowdm host did not answer" : why);
    }
    if (!done) return fail(env, kExitFailed, line);
    env.out() << line << "\n";
    return kExitOk;
}

}  // namespace

int runSimUnplug(Environment& env, const Command&) { return ask(env, false, ""); }

int runSimPlug(Environment& env, const Command& command) { return ask(env, true, command.argument.value_or("")); }

}  // namespace velmo::cli
