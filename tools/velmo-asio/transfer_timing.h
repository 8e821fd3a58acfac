// The buffer switches measured against the transfers they come with. The
// driver's event goes with the capture transfer that completes a half, and a
// transfer is shorter than a half (the half's duration rounded down to whole
// milliseconds, or to 10 ms), so by design a period lasts one or two
// transfers and its distance from the half's nominal period says little.
// Here each period's error is its distance from the nearest whole number of
// transfers (at most half a transfer: a larger one reads as the next number),
// and the halves without a switch are those the run's length holds beyond
// the periods heard.
//
// Pure; run after streaming, never on the driver's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "asio/asio.h"

namespace velmo::asiohost {

struct TransferTiming {
    double transferNs = 0;  // one transfer of the engine at this half and rate
    uint64_t periods = 0;
    double medianErrorNs = 0;
    double p99ErrorNs = 0;  // nearest rank
    double maxErrorNs = 0;
    uint64_t missed = 0;  // halves without a switch
};

// `times` in nanoseconds, in order; nothing when no transfer fits the half
// at that rate or there is no period to measure.
std::optional<TransferTiming> timeAgainstTransfers(std::span<const int64_t> times, LONG frames, double rate);

// "against the 1000.0 us transfers: error median 12.0 us, 99th percentile
// 40.1 us (3.0 % of the half), max 80.2 us; no half without a switch"
std::string describe(const TransferTiming& timing, double halfNs);

}  // namespace velmo::asiohost
