// Streaming on the real clock: the bus completes each direction on a thread of
// its own while clients start and stop streaming over and over and another
// thread sends rate and latency changes, strict and not. Nothing may deadlock,
// every change must be refused or applied as the adapter's rules say, and
// after the last stop everything the streams took is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/rates.h"
#include "tests/streaming/streaming_rig.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 16;

// Aborts the process, naming the stage, when the test is not done in time: a
// deadlock must fail the run, not hang it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!done_.load()) {
                  if (std::chrono::steady_clock::now() > end) {
                      std::fprintf(stderr, "real-clock streaming: still running after %lld s at stage '%s'\n",
                                   static_cast<long long>(limit.count()), stage_.load());
                      std::abort();
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }
    void stage(const char* name) { stage_.store(name); }

private:
    std::atomic<bool> done_{false};
    std::atomic<const char*> stage_{"start"};
    std::thread thread_;
};

// Which clients are active, with an epoch that moves at every change, so the
// control thread knows whether one stayed active for the whole of a call.
struct Activity {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> epoch{0};
    void set(bool on) {
        epoch.fetch_add(1);
        active.store(on);
        epoch.fetch_add(1);
    }
};

TEST(RealClock, StartsAndStopsWhileControlRequestsArriveNeverDeadlockOrLeak) {
    Watchdog watchdog(120s);
    StreamingRig rig(RigOptions{{}, /*manualClock=*/false});
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    IAdapterCommon& adapter = *rig.adapter();
    ASSERT_EQ(adapter.SetLatencyCode(2, 0), 1u);  // short transfers: many completions per cycle
    const Holdings before = Holdings::now();

    Activity activity;
    std::atomic<bool> streamerDone{false};
    std::atomic<int> refusedWhileActive{0};
    std::atomic<int> applied{0};
    std::atomic<int> wrong{0};
    std::atomic<uint64_t> sentWhileActive{0};
    std::atomic<uint64_t> strictEpoch{~uint64_t(0)};  // the last phase a strict request ran wholly inside

    // Clients come and go: the wave client in both directions, then the ASIO
    // client, each starting the engine as the first and stopping it as the last.
    std::thread streamer([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const bool asio = cycle % 2 == 1;
            if (asio) {
                adapter.SetClientRunState(kAsioClient, 3, 3, 1);
            } else {
                adapter.EnableClientChannels(kWaveClient, 0, 0, kChannels, 1);
                adapter.EnableClientChannels(kWaveClient, 1, 0, kChannels, 1);
            }
            activity.set(true);
            const uint64_t epoch = activity.epoch.load();
            const uint64_t sent = rig.tap().playbackBytesTotal();
            std::this_thread::sleep_for(15ms);
            // Stays active until a strict request has run wholly inside this
            // phase (however slow the machine), so refusals are seen.
            const auto giveUp = std::chrono::steady_clock::now() + 20s;
            while (strictEpoch.load() != epoch && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(1ms);
            sentWhileActive.fetch_add(rig.tap().playbackBytesTotal() - sent);
            activity.set(false);
            if (asio) {
                adapter.SetClientRunState(kAsioClient, 3, 3, 0);
            } else {
                adapter.EnableClientChannels(kWaveClient, 0, 0, kChannels, 0);
                adapter.EnableClientChannels(kWaveClient, 1, 0, kChannels, 0);
            }
        }
        streamerDone.store(true);
    });

    // The control surface: the settings block (a strict rate change), strict
    // latency changes, plain rate changes, and status reads over the bus.
    std::thread control([&] {
        for (unsigned i = 0; !streamerDone.load(); ++i) {
            const uint64_t epoch = activity.epoch.load();
            const bool activeBefore = activity.active.load();
            const ULONG rateBefore = adapter.GetCurrentRate();
            const ULONG codeBefore = adapter.GetLatencyCode();
            const uint32_t rate = kSampleRates[(i / 4) % kSampleRates.size()];
            const uint32_t code = kOfferedLatencyCodes[(i / 4) % kOfferedLatencyCodes.size()];
            bool changed = false;
            bool refused = false;
            switch (i % 4) {
                case 0: {
                    DeviceSettingsBlock block{};
                    adapter.GetSettings(&block);
                    block.set(kRate, rate);
                    adapter.ApplySettings(&block);
                    changed = adapter.GetCurrentRate() != rateBefore;
                    refused = rate != rateBefore && !changed;
                    if (changed && adapter.GetCurrentRate() != rate) wrong.fetch_add(1);
                    break;
                }
                case 1: {
                    const ULONG done = adapter.SetLatencyCode(code, 1);
                    changed = done != 0;
                    refused = !changed;
                    if (adapter.GetLatencyCode() != (done ? code : codeBefore)) wrong.fetch_add(1);
                    break;
                }
                case 2:
                    // Nothing holds a buffer sink: a plain change always applies,
                    // restarting whatever streams.
                    if (!adapter.ChangeSampleRate(rate, 0) || adapter.GetCurrentRate() != rate) wrong.fetch_add(1);
                    break;
                case 3: {
                    DeviceStatusBlock status{};
                    adapter.GetStatus(&status);
                    if (status.rate != adapter.GetCurrentRate()) wrong.fetch_add(1);
                    break;
                }
            }
            const bool stayedActive = activeBefore && activity.active.load() && activity.epoch.load() == epoch;
            // A strict change while a client stays active is refused.
            if (stayedActive && changed && i % 4 < 2) wrong.fetch_add(1);
            if (stayedActive && refused) refusedWhileActive.fetch_add(1);
            if (stayedActive && i % 4 < 2) strictEpoch.store(epoch);
            if (changed) applied.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });

    streamer.join();
    watchdog.stage("control thread ending");
    control.join();
    watchdog.stage("checking");

    EXPECT_EQ(wrong.load(), 0) << "changes applied against the adapter's rules";
    EXPECT_GT(refusedWhileActive.load(), 0);
    EXPECT_GT(applied.load(), 0);
    EXPECT_GT(sentWhileActive.load(), 0u) << "audio flowed while clients were active";
    // The last client stopped the engine: nothing more goes out.
    EXPECT_EQ(rig.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(rig.device().usbState().alternateSetting(2), 0);
    const uint64_t sent = rig.tap().playbackBytesTotal();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.tap().playbackBytesTotal(), sent);
    const Holdings after = Holdings::now();
    EXPECT_EQ(after.allocations, before.allocations) << describe(after) << " after, " << describe(before) << " before";
    EXPECT_EQ(after.irps, before.irps);
    watchdog.stage("unplugging");
}

}  // namespace
}  // namespace velmo::testing
