// Whether this build can keep real-time deadlines. A sanitizer slows every
// thread several times over, so a device path on the real clock falls behind
// its microframes and loses audio for reasons that are not faults of the code
// under test. Tests whose assertions depend on keeping up with the real clock
// skip themselves in such builds (and run in the regular one).
#pragma once

#include <gtest/gtest.h>

namespace velmo::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace velmo::testing

#define VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD()                                           \
    do {                                                                                \
        if (::velmo::testing::kSanitizedBuild)                                          \
            GTEST_SKIP() << "a sanitized build cannot keep the real clock's deadlines"; \
    } while (0)
