// Two clients starting and stopping at once: whatever one client does in the
// middle of another's change, the engine ends up running exactly when a
// client is active. The middle of a change is the adapter's client-change
// hook, between a client's channels changing and the engine decision that
// follows; the other client's whole call is made there, on the same thread,
// so the interleaving is the same on every run.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine_mixing/engine_rig.h"

namespace enginetest {
namespace {

class TwoClients : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        letStreamingRun();
        placeAllAsio();
    }
    void TearDown() override { engine().SetClientChangeHook(nullptr, nullptr); }

    // `other` runs once, in the middle of the next client change.
    void inTheMiddleOfTheNextChange(std::function<void()> other) {
        middle_ = std::move(other);
        engine().SetClientChangeHook(
            [](void* context) {
                auto* self = static_cast<TwoClients*>(context);
                self->engine().SetClientChangeHook(nullptr, nullptr);
                self->middle_();
            },
            this);
    }

    std::function<void()> middle_;
};

struct Interleaving {
    const char* name;
    bool asioRunsFirst;  // the ASIO driver runs before anything happens
    bool waveRunsFirst;  // the wave stream runs before anything happens
    bool waveChanges;    // the change whose middle the other call falls in: the wave stream's (else ASIO's)
    bool changeRuns;     // that change starts (else stops) its client
    bool otherRuns;      // the call made in its middle starts (else stops) the other client
};

void PrintTo(const Interleaving& c, std::ostream* os) { *os << c.name; }

class Interleaved : public TwoClients, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(Interleaved, TheEngineRunsExactlyWhenAClientIsActive) {
    const Interleaving& c = GetParam();
    WaveStream wave(rig, velmo::kPlayback);
    if (c.asioRunsFirst) runAsio(3, 3, 1);
    if (c.waveRunsFirst) wave.run();
    ASSERT_EQ(interfacesOpen(), c.asioRunsFirst || c.waveRunsFirst);

    if (c.waveChanges) {
        inTheMiddleOfTheNextChange([&] { runAsio(3, 3, c.otherRuns); });
        c.changeRuns ? wave.run() : wave.stop();
    } else {
        inTheMiddleOfTheNextChange([&] { c.otherRuns ? wave.run() : wave.stop(); });
        runAsio(3, 3, c.changeRuns);
    }
    const bool anyActive = c.changeRuns || c.otherRuns;
    EXPECT_EQ(engine().AnyClientActive(), anyActive ? 1u : 0u);
    EXPECT_EQ(interfacesOpen(), anyActive)
        << (anyActive ? "a client is left without an engine" : "the engine runs for no client");

    // And it still follows the clients afterwards.
    wave.stop();
    runAsio(3, 3, 0);
    EXPECT_FALSE(interfacesOpen());
    wave.run();
    EXPECT_TRUE(interfacesOpen());
    wave.stop();
}

INSTANTIATE_TEST_SUITE_P(
    StartAndStop, Interleaved,
    ::testing::Values(Interleaving{"AWaveStreamStartsWhileTheAsioDriverStops", true, false, true, true, false},
                      Interleaving{"TheAsioDriverStartsWhileAWaveStreamStops", false, true, false, true, false},
                      Interleaving{"TheAsioDriverStopsWhileAWaveStreamStarts", true, false, false, false, true},
                      Interleaving{"AWaveStreamStopsWhileTheAsioDriverStarts", false, true, true, false, true},
                      Interleaving{"BothStopAtOnce", true, true, true, false, false},
                      Interleaving{"BothStartAtOnce", false, false, true, true, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace enginetest
