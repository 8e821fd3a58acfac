// The pool's failure switch held for a scope: the nth allocation from now
// fails (1 = the next one), and the switch is disarmed however the test ends.
#pragma once

#include <cstdint>

#include "platform/km/pool.h"

namespace velmo::testing {

struct FailureSwitch {
    explicit FailureSwitch(uint64_t nth) { km::pool::failAllocation(nth); }
    ~FailureSwitch() { km::pool::failAllocation(0); }
    FailureSwitch(const FailureSwitch&) = delete;
    FailureSwitch& operator=(const FailureSwitch&) = delete;
};

}  // namespace velmo::testing
