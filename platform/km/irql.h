// Interrupt request levels. Each thread has a current level; spin locks raise to
// DISPATCH_LEVEL, completion routines, DPCs and timer routines run there. A call
// that may wait, or that needs paged memory, checks the level and stops the
// process with a message naming the call when it is too high - the fault a real
// kernel would answer with a crash, found here in a test instead.
#pragma once

#include "platform/com/types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace km {

// Stops the process: prints "velmo kernel: <call>: <why>" and aborts.
[[noreturn]] void bugCheck(const char* call, const char* why);

// For calls that may wait: below DISPATCH_LEVEL or bugCheck.
void requireCanWait(const char* call);
// For calls that touch paged memory: at most APC_LEVEL or bugCheck.
void requirePagedAccess(const char* call);
// For calls that must run at DISPATCH_LEVEL exactly.
void requireDispatch(const char* call);

// Runs a routine at DISPATCH_LEVEL on this thread and returns to the level
// before; how the platform calls completion routines, DPCs and timers.
class AtDispatchLevel {
public:
    AtDispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatchLevel() { KeLowerIrql(old_); }
    AtDispatchLevel(const AtDispatchLevel&) = delete;
    AtDispatchLevel& operator=(const AtDispatchLevel&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace km

#define PAGED_CODE() ::km::requirePagedAccess(__func__)
