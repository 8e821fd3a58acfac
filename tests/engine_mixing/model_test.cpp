// The engine against a plain model of what it promises, over random sequences
// of client activity: wave streams running, pausing and stopping, the ASIO
// driver placing buffers, writing its output and changing its run state, the
// capture enable and loop-back words, passthrough, latency changes and the
// clears, between the isochronous engine's playback and capture halves.
//
// The model keeps a picture of all three pools. After every step the pools
// must equal it sample for sample, which checks at once that each device
// playback half is the saturated sum of what the active clients gave for it,
// that capture reaches exactly the active clients, that the ASIO output of a
// capture half is what the next playback half hears, and that nothing outside
// the halves in use changes: every sample no view covers holds a guard value,
// and ASIO buffers sit next to each other and at the last place the pool
// allows. A failure names the seed; VELMO_ENGINE_SEED=<seed> runs that one.
//
// Also here: once warm, the engine allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>

#include "common/rates.h"
#include "platform/km/pool.h"
#include "tests/engine_mixing/engine_rig.h"

namespace enginetest {
namespace {

constexpr size_t kHalfSamplesInPool = velmo::kPoolHalfBytes / 4;

// Where the model keeps one ASIO buffer: its first sample in the shared pool
// and its stride, both in samples.
struct View {
    bool placed = false;
    size_t first = 0;
    size_t stride = 1;
};

// The plain model: what each operation does to the pools, written from what
// the clients are promised rather than from the channel records.
struct Model {
    std::vector<LONG> device = std::vector<LONG>(kPoolSamples, 0);
    std::vector<LONG> wave = std::vector<LONG>(kPoolSamples, 0);
    std::vector<LONG> shared = std::vector<LONG>(kPoolSamples, 0);
    ULONG n = 256;

    bool captureEnable = true;  // the factory settings
    bool waveLoopback = false;
    bool asioLoopback = false;
    bool passthrough = false;

    bool waveActive[2] = {};
    bool waveSink[2] = {};
    ULONG waveHalf[2] = {};
    View asio[2][2][2];  // direction, channel, half
    bool asioActive[2][2] = {};
    ULONG asioHalf = 0;
    std::deque<Frames> queue;  // blocks waiting for playback, oldest first
    bool primed = false;
    bool streaming = false;
    // Pools whose guards a clear or a new placement wiped: device, wave, shared.
    bool guardsStale[3] = {true, true, true};

    static size_t at(ULONG direction, ULONG half, ULONG channel, ULONG frame) {
        return velmo::poolHalfOffset(direction, half) / 4 + size_t(frame) * 2 + channel;
    }
    static size_t at(const View& view, ULONG frame) { return view.first + size_t(frame) * view.stride; }

    bool anyActive() const {
        for (ULONG d = 0; d < 2; ++d)
            if (waveActive[d] || asioActive[d][0] || asioActive[d][1]) return true;
        return false;
    }
    bool directionActive(ULONG d) const { return waveActive[d] || asioActive[d][0] || asioActive[d][1]; }
    // The device's two halves of one direction, at the size in use.
    void clearDeviceDirection(ULONG d) {
        for (ULONG h = 0; h < 2; ++h)
            for (ULONG c = 0; c < 2; ++c)
                for (ULONG i = 0; i < n; ++i) device[at(d, h, c, i)] = 0;
    }
    void clearShared() {
        std::fill(shared.begin(), shared.end(), 0);
        guardsStale[2] = true;
    }
    // With the engine stopped every pool whole; while it streams, each half
    // at the size in use (the guards past it stay).
    void clearAll() {
        if (streaming) {
            for (ULONG d = 0; d < 2; ++d) {
                clearDeviceDirection(d);
                for (ULONG h = 0; h < 2; ++h)
                    for (ULONG c = 0; c < 2; ++c)
                        for (ULONG i = 0; i < n; ++i) wave[at(d, h, c, i)] = 0;
            }
        } else {
            std::fill(device.begin(), device.end(), 0);
            guardsStale[0] = true;
            std::fill(wave.begin(), wave.end(), 0);
            guardsStale[1] = true;
        }
        clearShared();  // the pool is mapped throughout
    }
    // The first client to arrive starts streaming on cleared pools.
    void start() {
        if (!streaming && !anyActive()) clearAll();
    }
    // A client left direction d: with no one left there, the device's halves
    // of d are stale; the other direction's belong to its clients.
    void leave(ULONG d) {
        if (!directionActive(d)) clearDeviceDirection(d);
    }
    void clearCapture(ULONG client, ULONG channel) {
        for (ULONG h = 0; h < 2; ++h) {
            for (ULONG i = 0; i < n; ++i) {
                if (client == velmo::kDeviceClient) device[at(1, h, channel, i)] = 0;
                if (client == velmo::kWaveClient) wave[at(1, h, channel, i)] = 0;
                if (client == velmo::kAsioClient && asio[1][channel][h].placed) shared[at(asio[1][channel][h], i)] = 0;
            }
        }
        leave(1);
    }

    void fill(ULONG half) {
        Frames mix(size_t(n) * 2, 0);
        if (waveActive[0]) {
            for (ULONG c = 0; c < 2; ++c)
                for (ULONG i = 0; i < n; ++i) {
                    LONG& sample = wave[at(0, waveHalf[0], c, i)];
                    mix[size_t(i) * 2 + c] = sample;
                    if (!passthrough) sample = 0;  // played once
                }
        }
        const bool block = primed && !queue.empty();
        if (block) {
            if (!passthrough) mix = sum(mix, queue.front());
            queue.pop_front();
        }
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG i = 0; i < n; ++i) device[at(0, half, c, i)] = mix[size_t(i) * 2 + c];
    }

    void capture(ULONG half) {
        for (ULONG c = 0; c < 2; ++c) {
            const View& asioIn = asio[1][c][asioHalf];
            const View& asioOut = asio[0][c][asioHalf];
            for (ULONG i = 0; i < n; ++i) {
                int64_t value = captureEnable ? device[at(1, half, c, i)] : 0;
                if (waveLoopback && waveActive[0]) value = saturate(value + wave[at(0, waveHalf[0], c, i)]);
                if (asioLoopback && asioActive[0][c] && asioOut.placed)
                    value = saturate(value + shared[at(asioOut, i)]);
                if (waveActive[1]) wave[at(1, waveHalf[1], c, i)] = LONG(value);
                if (asioActive[1][c] && asioIn.placed) shared[at(asioIn, i)] = LONG(value);
            }
        }
        const View& left = asio[0][0][asioHalf];
        const View& right = asio[0][1][asioHalf];
        if (asioActive[0][0] && asioActive[0][1] && left.placed && right.placed && queue.size() < 2) {
            Frames block(size_t(n) * 2);
            for (ULONG i = 0; i < n; ++i) {
                block[size_t(i) * 2] = shared[at(left, i)];
                block[size_t(i) * 2 + 1] = shared[at(right, i)];
            }
            queue.push_back(std::move(block));
            primed = true;
        }
        asioHalf = 1 - asioHalf;
    }
};

enum class StreamState { Stopped, Paused, Running };

// Shared-pool slots for ASIO buffers: 8 KiB apart (room for 512 frames at
// stride 3 and a nudge), plus the last place a stride-1 view may start.
constexpr ULONG kSlotBytes = 8192;
constexpr ULONG kLastPlace = kPoolBytes - (4 + 4 * 8191);
constexpr ULONG kSlots = 29;  // slot 28 is kLastPlace
constexpr ULONG kGuard[3] = {0x6B6B6B6B, 0x7C7C7C7C, 0x4D4D4D4D};

std::vector<uint32_t> seeds() {
    if (const char* chosen = std::getenv("VELMO_ENGINE_SEED")) return {uint32_t(std::strtoul(chosen, nullptr, 10))};
    std::vector<uint32_t> out;
    for (uint32_t seed = 1; seed <= 16; ++seed) out.push_back(seed * 7919);
    return out;
}

class EngineModel : public EngineTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        random.seed(GetParam());
        streams[0].onService = [this](ULONG half, std::span<LONG> samples) {
            // The playback stream converts its next half into the wave half.
            for (size_t s = 0; s < samples.size(); ++s) {
                samples[s] = sample();
                model.wave[velmo::poolHalfOffset(0, half) / 4 + s] = samples[s];
            }
            if (model.waveActive[0]) model.waveHalf[0] = half;
        };
        streams[1].onService = [this](ULONG half, std::span<LONG>) { model.waveHalf[1] = half; };
    }

    uint32_t pick(uint32_t count) { return std::uniform_int_distribution<uint32_t>(0, count - 1)(random); }
    LONG sample() {
        // Half of them loud enough that sums saturate, on both sides.
        const uint32_t bits = uint32_t(random());
        return pick(2) ? LONG(bits) : LONG(bits % (1u << 21)) - (1 << 20);
    }
    void note(std::string action) {
        log.push_back(std::move(action));
        if (log.size() > 12) log.erase(log.begin());
    }

    // One random step: an action and the model's account of it.
    void step();
    void playbackStep();
    void captureStep();
    void streamStep(ULONG direction);
    void placeStep();
    void runStep();
    void hostStep();
    void settingsStep();
    void latencyStep();
    void clearStep();

    void armGuards();
    // "" when the pools equal the model, else the first difference.
    std::string compare();
    std::string describeShared(size_t sample);

    std::mt19937 random;
    Model model;
    WaveStream streams[2]{{rig, velmo::kPlayback}, {rig, velmo::kCapture}};
    StreamState state[2] = {StreamState::Stopped, StreamState::Stopped};
    int slotOf[2][2][2] = {{{-1, -1}, {-1, -1}}, {{-1, -1}, {-1, -1}}};
    bool slotUsed[kSlots] = {};
    ULONG playbackHalfNext = 0;
    ULONG captureHalfNext = 0;
    std::vector<std::string> log;
};

void EngineModel::step() {
    const uint32_t roll = pick(100);
    if (roll < 30) return playbackStep();
    if (roll < 60) return captureStep();
    if (roll < 68) return hostStep();
    if (roll < 74) return streamStep(velmo::kPlayback);
    if (roll < 80) return streamStep(velmo::kCapture);
    if (roll < 87) return placeStep();
    if (roll < 92) return runStep();
    if (roll < 96) return settingsStep();
    if (roll < 98) return latencyStep();
    return clearStep();
}

void EngineModel::playbackStep() {
    // The isochronous engine moves on to the other half and fills it.
    const ULONG half = playbackHalfNext;
    playbackHalfNext = 1 - half;
    note("playback half " + std::to_string(half));
    model.fill(half);
    const ULONG before = streams[0].services();
    playbackHalf(half);
    EXPECT_EQ(streams[0].services() - before, model.waveSink[0] ? 1u : 0u) << "playback services";
}

void EngineModel::captureStep() {
    const ULONG half = captureHalfNext;
    captureHalfNext = 1 - half;
    note("capture half " + std::to_string(half));
    Frames received(size_t(model.n) * 2);
    for (size_t s = 0; s < received.size(); ++s) {
        received[s] = sample();
        model.device[velmo::poolHalfOffset(1, half) / 4 + s] = received[s];
    }
    model.capture(half);
    const ULONG before = streams[1].services();
    captureHalf(half, received);
    EXPECT_EQ(streams[1].services() - before, model.waveSink[1] ? 1u : 0u) << "capture services";
}

void EngineModel::streamStep(ULONG d) {
    const auto next = StreamState(pick(3));
    WaveStream& stream = streams[d];
    if (next == StreamState::Running) {
        note("wave " + std::to_string(d) + " run");
        model.waveSink[d] = true;
        model.start();
        model.waveActive[d] = true;
        model.waveHalf[d] = 0;
        stream.run();
    } else {
        note(std::string("wave ") + std::to_string(d) + (next == StreamState::Paused ? " pause" : " stop"));
        if (next == StreamState::Stopped) model.waveSink[d] = false;
        model.waveActive[d] = false;
        model.waveHalf[d] = 0;
        model.leave(d);
        if (d == velmo::kCapture)
            for (ULONG c = 0; c < 2; ++c) model.clearCapture(velmo::kWaveClient, c);
        next == StreamState::Paused ? stream.pause() : stream.stop();
    }
    state[d] = next;
    model.streaming = interfacesOpen();
}

void EngineModel::placeStep() {
    const ULONG capture = pick(2), channel = pick(2), half = pick(2);
    const ULONG stride = 1 + pick(3);
    if (pick(6) == 0) {
        // Addresses the driver must refuse: just past the last place, before
        // the view, or between two samples.
        const int64_t offsets[] = {int64_t(kPoolBytes) - (4 + 4 * int64_t(stride) * 8191) + 4,
                                   -4 * int64_t(1 + pick(4)), int64_t(pick(kSlots - 1)) * kSlotBytes + 2};
        const int64_t offset = offsets[pick(3)];
        note("place refused at " + std::to_string(offset));
        placeAsio(capture, channel, half, offset, stride);
        return;
    }
    const ULONG maxSlot = stride == 1 ? kSlots - 1 : stride == 2 ? 23 : 19;
    std::vector<ULONG> free;
    for (ULONG s = 0; s <= maxSlot; ++s)
        if (!slotUsed[s] || int(s) == slotOf[capture][channel][half]) free.push_back(s);
    const ULONG slot = free[pick(uint32_t(free.size()))];
    const ULONG offset = slot == kSlots - 1 ? kLastPlace : slot * kSlotBytes + 4 * pick(256);
    note("place " + std::to_string(capture) + "/" + std::to_string(channel) + "/" + std::to_string(half) + " at " +
         std::to_string(offset) + " stride " + std::to_string(stride));
    if (slotOf[capture][channel][half] >= 0) slotUsed[slotOf[capture][channel][half]] = false;
    slotUsed[slot] = true;
    slotOf[capture][channel][half] = int(slot);
    model.asio[capture][channel][half] = {true, offset / 4, stride};
    model.guardsStale[2] = true;
    placeAsio(capture, channel, half, offset, stride);
}

void EngineModel::runStep() {
    const ULONG playbackMask = pick(4) | (pick(8) == 0 ? 4 : 0);
    const ULONG captureMask = pick(4);
    const ULONG run = pick(2);
    note("asio run " + std::to_string(run) + " masks " + std::to_string(playbackMask) + "/" +
         std::to_string(captureMask));
    if (run) {
        model.clearShared();
        model.start();
    }
    for (ULONG c = 0; c < 2; ++c) {
        for (ULONG d = 0; d < 2; ++d) {
            if (!(((d == 0 ? playbackMask : captureMask) >> c) & 1)) continue;
            model.asioActive[d][c] = run;
            if (!run) model.leave(d);
        }
    }
    model.asioHalf = 0;
    if (!run) model.clearShared();
    model.queue.clear();
    runAsio(playbackMask, captureMask, run);
    model.streaming = interfacesOpen();
}

void EngineModel::hostStep() {
    // The ASIO host writes one of its output halves, whenever it likes.
    const ULONG channel = pick(2), half = pick(2);
    const View& view = model.asio[0][channel][half];
    if (!view.placed) return;
    note("host writes output " + std::to_string(channel) + "/" + std::to_string(half));
    for (ULONG i = 0; i < model.n; ++i) {
        const size_t s = Model::at(view, i);
        model.shared[s] = sample();
        *shared(ULONG(s * 4)) = model.shared[s];
    }
}

void EngineModel::settingsStep() {
    const ULONG which = pick(4);
    const ULONG value = pick(3);  // any non-zero word counts
    if (which == 3) {
        note("passthrough " + std::to_string(value % 2));
        model.passthrough = value % 2;
        adapter().SetPassthrough(value % 2);
        return;
    }
    const ULONG offsets[] = {velmo::kCaptureEnable, velmo::kWaveLoopback, velmo::kAsioLoopback};
    bool* flags[] = {&model.captureEnable, &model.waveLoopback, &model.asioLoopback};
    note("word " + std::to_string(offsets[which]) + " = " + std::to_string(value));
    *flags[which] = value != 0;
    setWord(offsets[which], value);
}

void EngineModel::latencyStep() {
    const ULONG code = velmo::kOfferedLatencyCodes[pick(4)];
    // A latency change between an ASIO block's queueing and its playing is
    // not a case the model follows; the driver refuses while a stream is open.
    if (model.anyActive() && !model.waveSink[0] && !model.waveSink[1]) return;
    const bool refused = model.waveSink[0] || model.waveSink[1];
    note("latency " + std::to_string(code) + (refused ? " refused" : ""));
    EXPECT_EQ(adapter().SetLatencyCode(code, 0), refused ? 0u : 1u);
    if (refused) return;
    model.n = velmo::framesPerHalf(code, adapter().GetCurrentRate());
    model.clearAll();
}

void EngineModel::clearStep() {
    if (pick(2)) {
        note("clear all");
        model.clearAll();
        engine().ClearAllBuffers();
        return;
    }
    const ULONG client = pick(3), channel = pick(2);
    note("clear capture " + std::to_string(client) + "/" + std::to_string(channel));
    model.clearCapture(client, channel);
    engine().ClearClientCapture(client, channel);
}

void EngineModel::armGuards() {
    // Device and wave halves past the half-buffer in use.
    LONG* pools[] = {deviceHalf(0, 0), waveHalf(0, 0)};
    std::vector<LONG>* images[] = {&model.device, &model.wave};
    for (ULONG p = 0; p < 2; ++p) {
        if (!model.guardsStale[p]) continue;
        for (size_t h = 0; h < 4; ++h) {
            const size_t from = h * kHalfSamplesInPool + 2 * model.n, to = (h + 1) * kHalfSamplesInPool;
            std::fill(pools[p] + from, pools[p] + to, LONG(kGuard[p]));
            std::fill(images[p]->begin() + ptrdiff_t(from), images[p]->begin() + ptrdiff_t(to), LONG(kGuard[p]));
        }
        model.guardsStale[p] = false;
    }
    if (!model.guardsStale[2]) return;
    // The shared pool wherever no ASIO buffer lies.
    std::vector<uint8_t> covered(kPoolSamples);
    for (const auto& direction : model.asio)
        for (const auto& channel : direction)
            for (const View& view : channel)
                if (view.placed)
                    for (ULONG i = 0; i < model.n; ++i) covered[Model::at(view, i)] = 1;
    LONG* pool = shared(0);
    for (size_t s = 0; s < kPoolSamples; ++s)
        if (!covered[s]) pool[s] = model.shared[s] = LONG(kGuard[2]);
    model.guardsStale[2] = false;
}

std::string EngineModel::describeShared(size_t sample) {
    for (ULONG d = 0; d < 2; ++d)
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG h = 0; h < 2; ++h) {
                const View& view = model.asio[d][c][h];
                if (view.placed && sample >= view.first && (sample - view.first) % view.stride == 0 &&
                    (sample - view.first) / view.stride < model.n)
                    return std::string(d ? "ASIO input " : "ASIO output ") + std::to_string(c) + "/" +
                           std::to_string(h) + " frame " + std::to_string((sample - view.first) / view.stride);
            }
    return "guard at byte " + std::to_string(sample * 4);
}

std::string EngineModel::compare() {
    const LONG* pools[] = {deviceHalf(0, 0), waveHalf(0, 0), shared(0)};
    const std::vector<LONG>* images[] = {&model.device, &model.wave, &model.shared};
    const char* names[] = {"device", "wave", "shared"};
    static const char* halves[] = {"playback half 0", "playback half 1", "capture half 0", "capture half 1"};
    for (ULONG p = 0; p < 3; ++p) {
        if (std::memcmp(images[p]->data(), pools[p], kPoolBytes) == 0) continue;
        const auto [expected, actual] = std::mismatch(images[p]->begin(), images[p]->end(), pools[p]);
        if (expected == images[p]->end()) continue;
        const size_t s = size_t(expected - images[p]->begin());
        std::ostringstream where;
        where << names[p] << " pool, ";
        if (p < 2) {
            const size_t inHalf = s % kHalfSamplesInPool;
            where << halves[s / kHalfSamplesInPool] << " frame " << inHalf / 2 << " channel " << inHalf % 2;
        } else {
            where << describeShared(s);
        }
        where << ": " << *actual << " where " << *expected << " was expected";
        return where.str();
    }
    return "";
}

TEST_P(EngineModel, EveryHalfMatchesThePlainModel) {
    constexpr int kSteps = 800;
    for (int i = 0; i < kSteps; ++i) {
        armGuards();
        step();
        const std::string difference = compare();
        if (!difference.empty() || HasFailure()) {
            std::string recent;
            for (const std::string& action : log) recent += "\n  " + action;
            FAIL() << "seed " << GetParam() << ", step " << i << ": " << difference << "\nlast steps:" << recent;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineModel, ::testing::ValuesIn(seeds()),
                         [](const auto& testInfo) { return "Seed" + std::to_string(testInfo.param); });

// Steady state -----------------------------------------------------------------------------------

class SteadyState : public EngineTest {};

TEST_F(SteadyState, OnceWarmTheEngineAllocatesNothing) {
    WaveStream playback(rig, velmo::kPlayback);
    WaveStream capture(rig, velmo::kCapture);
    playback.run();
    capture.run();
    placeAllAsio();
    runAsio(3, 3, 1);
    setWord(velmo::kWaveLoopback, 1);
    setWord(velmo::kAsioLoopback, 1);
    const Frames received = loud(frames(), 1);
    auto half = [&](ULONG h) {
        captureHalf(h, received);
        playbackHalf(1 - h);
    };
    for (ULONG h = 0; h < 4; ++h) half(h % 2);  // the queue's blocks are in use from here on

    for (ULONG passthrough = 0; passthrough < 2; ++passthrough) {
        adapter().SetPassthrough(passthrough);  // a control request: outside the count
        const uint64_t made = km::pool::books().allocationsMade;
        for (ULONG h = 0; h < 1000; ++h) half(h % 2);
        EXPECT_EQ(km::pool::books().allocationsMade, made) << (passthrough ? "passthrough" : "mixing");
    }
    EXPECT_EQ(playback.services(), 2004u);
}

}  // namespace
}  // namespace enginetest
