// velmo-soak: long streaming runs on the manual clock. For each rate, latency
// code and clock drift asked for, the whole driver streams on the simulated
// device, its playback looped back into capture: a wave client plays a
// counting ramp and checks that the ramp it captures arrives whole. A run
// passes when the device counted no playback underrun and no capture overrun,
// the halves switched strictly in turn both ways, the ramp came back without a
// break, and the playback the host sent equals the capture it received but for
// the transfers in flight (implicit feedback kept the host at the device's
// clock).
//
// One line per combination on stdout; progress on stderr; exit status 1 when
// any combination failed, 2 for a usage error.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/rates.h"
#include "device/status_words.h"
#include "tests/streaming/streaming_rig.h"

namespace {

using velmo::testing::RampClient;
using velmo::testing::RigOptions;
using velmo::testing::StreamingRig;

struct Options {
    double minutes = 60;
    std::vector<long> rates{velmo::kSampleRates.begin(), velmo::kSampleRates.end()};
    std::vector<long> codes{2, 4, 6, 8, 10, 20};
    std::vector<long> drifts{-100, 0, 100};
    bool progress = true;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: velmo-soak [options]\n"
                 "Streams on the simulated device, playback looped back into capture, on the\n"
                 "manual clock, for every combination of rate, latency code and clock drift.\n"
                 "\n"
                 "  --minutes M    device minutes per combination (default 60; fractions allowed)\n"
                 "  --seconds S    the same in seconds\n"
                 "  --rates LIST   comma-separated sampling rates (default: all six)\n"
                 "  --latency LIST comma-separated latency codes (default: 2,4,6,8,10,20)\n"
                 "  --drift LIST   comma-separated clock drifts in ppm (default: -100,0,100)\n"
                 "  --quiet        no progress on stderr\n"
                 "  --help         this text\n"
                 "\n"
                 "Prints one line per combination; exits 1 if any failed.\n");
}

bool parseList(const char* text, std::vector<long>& out) {
    out.clear();
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            char* end = nullptr;
            const long value = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0') return false;
            out.push_back(value);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return !out.empty();
}

// 0: parsed; 1: --help; 2: usage error (after a message).
int parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto list = [&](std::vector<long>& out) {
            if (!value || !parseList(value, out)) {
                std::fprintf(stderr, "velmo-soak: %s needs a comma-separated list of numbers\n", arg);
                return false;
            }
            ++i;
            return true;
        };
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) return 1;
        if (!std::strcmp(arg, "--quiet")) {
            options.progress = false;
        } else if (!std::strcmp(arg, "--minutes") || !std::strcmp(arg, "--seconds")) {
            char* end = nullptr;
            const double amount = value ? std::strtod(value, &end) : 0;
            if (!value || *end != '\0' || !(amount > 0)) {
                std::fprintf(stderr, "velmo-soak: %s needs a positive number\n", arg);
                return 2;
            }
            options.minutes = !std::strcmp(arg, "--seconds") ? amount / 60 : amount;
            ++i;
        } else if (!std::strcmp(arg, "--rates")) {
            if (!list(options.rates)) return 2;
        } else if (!std::strcmp(arg, "--latency")) {
            if (!list(options.codes)) return 2;
        } else if (!std::strcmp(arg, "--drift")) {
            if (!list(options.drifts)) return 2;
        } else {
            std::fprintf(stderr, "velmo-soak: unknown option %s (see --help)\n", arg);
            return 2;
        }
    }
    for (long rate : options.rates) {
        if (!velmo::isSupportedRate(uint32_t(rate))) {
            std::fprintf(stderr, "velmo-soak: %ld Hz is not one of the device's rates\n", rate);
            return 2;
        }
    }
    for (long code : options.codes) {
        bool known = false;
        for (const velmo::LatencyCode& entry : velmo::kLatencyCodes) known = known || entry.code == uint32_t(code);
        if (!known) {
            std::fprintf(stderr, "velmo-soak: %ld is not a latency code (2, 4, 6, 8, 10, 20)\n", code);
            return 2;
        }
    }
    for (long drift : options.drifts) {
        if (drift < -100000 || drift > 100000) {
            std::fprintf(stderr, "velmo-soak: a drift of %ld ppm is beyond what the device's clock does\n", drift);
            return 2;
        }
    }
    return 0;
}

struct Result {
    bool ok = true;
    std::string line;
};

Result soak(const Options& options, long rate, long code, long drift) {
    char name[64];
    std::snprintf(name, sizeof name, "%6ld Hz  code %2ld  %+4ld ppm", rate, code, drift);
    auto fail = [&](const std::string& why) { return Result{false, std::string("FAIL ") + name + ": " + why}; };

    RigOptions rigOptions;
    rigOptions.device.clockDriftPpm = int32_t(drift);
    rigOptions.device.analog.capture = device::CaptureSource::Loopback;
    StreamingRig rig(std::move(rigOptions));
    if (rig.start() != STATUS_SUCCESS) return fail("the driver did not start on the device");
    IAdapterCommon& adapter = *rig.adapter();
    if (!adapter.ChangeSampleRate(ULONG(rate), 0) || !adapter.SetLatencyCode(ULONG(code), 0))
        return fail("the adapter refused the rate or the latency code");
    const velmo::TransferSizes sizes = velmo::computeTransferSizes(adapter.GetBufferFrames(), ULONG(rate), 2);

    RampClient client(adapter);
    client.start();
    const auto wallStart = std::chrono::steady_clock::now();
    const int64_t seconds = int64_t(options.minutes * 60 + 0.5) > 0 ? int64_t(options.minutes * 60 + 0.5) : 1;
    for (int64_t second = 0; second < seconds; ++second) {
        rig.advance(km::kSecond);
        if (options.progress && (second + 1) % 60 == 0)
            std::fprintf(stderr, "  %s: %" PRId64 "/%" PRId64 " device minutes\n", name, (second + 1) / 60,
                         seconds / 60);
    }

    // The figures of the run, taken before the stop: stopping ends both
    // streams one after the other, which the device rightly notices.
    device::StatusWords& words = rig.device().statusWords();
    const uint32_t underruns = words.get(device::StatusWord::PlaybackUnderruns);
    const uint32_t overruns = words.get(device::StatusWord::CaptureOverruns);
    const uint32_t faults = words.get(device::StatusWord::StreamFaults);
    const uint64_t sent = rig.tap().playbackBytesTotal();
    const uint64_t received = rig.tap().captureBytesTotal();
    const RampClient::Figures figures = client.figures();
    client.stop(rig);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    // What may be in flight between the two directions: the three nominal
    // transfers playback starts with, against up to a capture transfer and a
    // half that have not yet been echoed.
    const int64_t difference = int64_t(sent) - int64_t(received);
    const int64_t allowed = int64_t(3 * sizes.playbackTransferLength + sizes.captureTransferLength);
    const int64_t halvesApart = int64_t(figures.playbackHalves) - int64_t(figures.captureHalves);

    char line[512];
    std::snprintf(line, sizeof line,
                  "%s  %6.1f min: sent %" PRIu64 " B, received %" PRIu64 " B (%+" PRId64 " B), halves %" PRIu64
                  "/%" PRIu64 " out of turn %" PRIu64 ", ramp %" PRIu64 " frames back, breaks %" PRIu64
                  ", underruns %u, overruns %u, stream faults %u, %.1f s",
                  name, double(seconds) / 60, sent, received, difference, figures.playbackHalves, figures.captureHalves,
                  figures.halvesOutOfTurn, figures.capturedRampFrames, figures.captureBreaks, underruns, overruns,
                  faults, wall);

    std::string why;
    if (underruns)
        why = std::to_string(underruns) + " playback underruns at the device";
    else if (overruns)
        why = std::to_string(overruns) + " capture frames overrun at the device";
    else if (figures.halvesOutOfTurn)
        why = std::to_string(figures.halvesOutOfTurn) + " halves out of turn";
    else if (halvesApart < -2 || halvesApart > 2)
        why = "playback and capture halves apart by " + std::to_string(halvesApart);
    else if (figures.captureBreaks)
        why = "the looped-back ramp broke: " + figures.firstCaptureBreak;
    else if (figures.capturedRampFrames == 0)
        why = "no ramp came back";
    else if (difference < -allowed || difference > allowed)
        why = "playback sent and capture received differ by " + std::to_string(difference) + " bytes (at most " +
              std::to_string(allowed) + " in flight)";
    if (!why.empty()) return {false, std::string("FAIL ") + name + ": " + why + "\n     " + line};
    return {true, std::string("ok   ") + line};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse(argc, argv, options)) {
        case 1: usage(stdout); return 0;
        case 2: return 2;
        default: break;
    }
    int failed = 0;
    int run = 0;
    for (long rate : options.rates) {
        for (long code : options.codes) {
            for (long drift : options.drifts) {
                const Result result = soak(options, rate, code, drift);
                std::printf("%s\n", result.line.c_str());
                std::fflush(stdout);
                ++run;
                if (!result.ok) ++failed;
            }
        }
    }
    std::printf("velmo-soak: %d passed, %d failed\n", run - failed, failed);
    return failed ? 1 : 0;
}
