// Multimedia time: milliseconds of km::Clock, and the book of periods asked
// for. Any thread; nothing here waits.
#include <map>
#include <mutex>

#include "platform/km/clock.h"
#include "platform/win/windows.h"

namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1'000'000;

std::mutex periodsLock;
std::map<UINT, unsigned> periods;  // period -> begins not yet ended

}  // namespace

MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT capsSize) {
    if (!caps || capsSize != sizeof(TIMECAPS)) return TIMERR_STRUCT;
    caps->wPeriodMin = kPeriodMin;
    caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT period) {
    if (period < kPeriodMin || period > kPeriodMax) return TIMERR_NOCANDO;
    std::lock_guard guard(periodsLock);
    ++periods[period];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
    std::lock_guard guard(periodsLock);
    auto it = periods.find(period);
    if (it == periods.end()) return TIMERR_NOCANDO;
    if (--it->second == 0) periods.erase(it);
    return TIMERR_NOERROR;
}

DWORD timeGetTime() { return DWORD(uint64_t(km::clock().now()) / uint64_t(km::kMillisecond)); }
