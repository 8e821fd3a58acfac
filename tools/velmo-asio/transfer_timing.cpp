// Switch periods against whole transfers; see transfer_timing.h.
#include "tools/velmo-asio/transfer_timing.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "driver/usb/transfer_sizes.h"

namespace velmo::asiohost {

// Rates the gaps between switches by their distance from a whole number of transfers, and compares
// the run's length with the number of gaps to count the halves that had no switch. The rate's
// upper bound keeps its cast to ULONG in range, and the negated test also turns away NaN.
std::optional<TransferTiming> timeAgainstTransfers(std::span<const int64_t> times, LONG frames, double rate) {
    if (times.size() < 2 || frames <= 0 || !(rate > 0 && rate < 4294967296.0)) return std::nullopt;
    // The sizes the kernel driver streams with at this half and rate.
    const velmo::TransferSizes sizes = velmo::computeTransferSizes(ULONG(frames), ULONG(rate), 2);
    if (sizes.capturePackets == 0) return std::nullopt;
    TransferTiming timing;
    // A packet counts as 125 us, so 8 packets make a 1 ms transfer.
    timing.transferNs = double(sizes.capturePackets) * 125000.0;
    std::vector<double> errors;
    errors.reserve(times.size() - 1);
    for (size_t i = 1; i < times.size(); ++i) {
        const double period = double(times[i] - times[i - 1]);
        // With 1 ms transfers a 2.1 ms period counts as two and is 0.1 ms off; a 0.3 ms period is
        // held to one transfer and is 0.7 ms off.
        const double transfers = std::max(1.0, std::round(period / timing.transferNs));
        errors.push_back(std::abs(period - transfers * timing.transferNs));
    }
    std::sort(errors.begin(), errors.end());
    timing.periods = errors.size();
    timing.medianErrorNs = errors[errors.size() / 2];
    // Of 50 errors the rank is 49.5 rounded up, 50, which is index 49.
    const auto rank = size_t(std::ceil(0.99 * double(errors.size())));
    timing.p99ErrorNs = errors[std::clamp<size_t>(rank, 1, errors.size()) - 1];
    timing.maxErrorNs = errors.back();
    const double halfNs = 1e9 * double(frames) / rate;
    const auto halves = uint64_t(std::llround(double(times.back() - times.front()) / halfNs));
    // With 5 ms halves, 11 switches spread over 55 ms give 11 halves but 10 periods, so one is
    // missed. The comparison keeps the unsigned subtraction from wrapping when the run is short.
    timing.missed = halves > timing.periods ? halves - timing.periods : 0;
    return timing;
}

// The percentage divides by halfNs, so it must not be zero.
std::string describe(const TransferTiming& timing, double halfNs) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << "against the " << timing.transferNs / 1000 << " us transfers: error median " << timing.medianErrorNs / 1000
         << " us, 99th percentile " << timing.p99ErrorNs / 1000 << " us (" << 100 * timing.p99ErrorNs / halfNs
         << " % of the half), max " << timing.maxErrorNs / 1000 << " us; ";
    if (timing.missed == 0)
        text << "no half without a switch";
    else
        text << timing.missed << " halves without a switch";
    return text.str();
}

}  // namespace velmo::asiohost
