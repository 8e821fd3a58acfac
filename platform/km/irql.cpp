// Per-thread IRQL and the checks that stop the process on a level violation.
#include "platform/km/irql.h"

#include <cstdio>
#include <cstdlib>

#include "platform/km/timer.h"

namespace {
// Keeps a simulated interrupt level for each thread, changed only by KeRaiseIrql and KeLowerIrql,
// and stops the process when a call breaks the level rules. Raises and lowers must pair up, each
// lower passing back the level its raise saved.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;

const char* levelName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
        case APC_LEVEL: return "APC_LEVEL";
        case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
        default: return "a device level";
    }
}
}  // namespace

KIRQL KeGetCurrentIrql() { return currentIrql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < currentIrql) km::bugCheck("KeRaiseIrql", "the new level is below the current level");
    *oldIrql = currentIrql;
    currentIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > currentIrql) km::bugCheck("KeLowerIrql", "the new level is above the current level");
    // Decided before the level changes, and the drain runs after it, so deferred routines start
    // from the lowered level. Going from 2 to 0 drains; a nested lower from 2 to 2 does not,
    // leaving the work to the outermost one.
    const bool leavingDispatch = currentIrql >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL;
    currentIrql = newIrql;
    if (leavingDispatch) km::drainThreadDpcs();
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace km {

void bugCheck(const char* call, const char* why) {
    std::fprintf(stderr, "velmo kernel: %s: %s\n", call, why);
    std::fflush(stderr);
    std::abort();
}

// Waiting is still allowed at APC_LEVEL; DISPATCH_LEVEL is the first level refused.
void requireCanWait(const char* call) {
    if (currentIrql >= DISPATCH_LEVEL) {
        char why[96];
        std::snprintf(why, sizeof why, "waiting at %s", levelName(currentIrql));
        bugCheck(call, why);
    }
}

void requirePagedAccess(const char* call) {
    if (currentIrql > APC_LEVEL) {
        char why[96];
        std::snprintf(why, sizeof why, "paged memory touched at %s", levelName(currentIrql));
        bugCheck(call, why);
    }
}

void requireDispatch(const char* call) {
    if (currentIrql != DISPATCH_LEVEL) bugCheck(call, "must be called at DISPATCH_LEVEL");
}

}  // namespace km
