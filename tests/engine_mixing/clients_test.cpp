// Clients attaching to and leaving the engine: where SetChannelBuffer puts a
// view (and which ASIO addresses it refuses), what BufferSwitched and
// SetClientHalf reset, EnableClientChannels and SetClientRunState with the
// streaming start they cause, the clears, and indices outside the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "device/request_match.h"
#include "tests/engine_mixing/engine_rig.h"

namespace enginetest {
namespace {

using Table = std::array<velmo::ChannelRecord, 12>;

// Shared ground for tests that change one thing about a client and then compare the whole channel
// table and all three sample pools with a copy taken before. Records are marked and pools filled
// with kDirt first, so that a reset or a clear shows, and so does one that reaches too far. The
// usual order is to place and start clients, then dirty, copy, call and compare, because starting
// and stopping clients clears memory itself.
class Clients : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        n = frames();
        rig.device().clearTranscript();
    }
    Table table() {
        Table out{};
        // Twelve records are 2 directions of 3 clients of 2 channels, and the index is taken apart
        // in that order. Record 9 is direction 9 / 6 = 1, client 9 / 2 % 3 = 1, channel 9 % 2 = 1.
        for (ULONG i = 0; i < 12; ++i) out[i] = record(i / 6, i / 2 % 3, i % 2);
        return out;
    }
    // Compares the record's bytes rather than chosen fields, so a change to a field that no test
    // names still shows.
    static bool same(const velmo::ChannelRecord& a, const velmo::ChannelRecord& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    // Every record marked, so that what an operation resets shows.
    void markRecords() {
        for (ULONG i = 0; i < 12; ++i) {
            velmo::ChannelRecord& r = record(i / 6, i / 2 % 3, i % 2);
            // The two counts differ, so a test can tell which half was reset or whether they were
            // swapped. Half 1 is current, so that a return to half 0 shows.
            r.fillCount[0] = 5;
            r.fillCount[1] = 6;
            r.currentHalf = 1;
        }
    }
    // Copies the whole pool, including the part of each half past the size in use, so writes
    // beyond that size are seen as well.
    std::vector<LONG> pool(LONG* start) { return {start, start + kPoolSamples}; }
    std::vector<LONG> devicePool() { return pool(deviceHalf(0, 0)); }
    std::vector<LONG> wavePool() { return pool(waveHalf(0, 0)); }
    std::vector<LONG> sharedPool() { return pool(shared(0)); }
    void dirtyPools() {
        for (LONG* start : {deviceHalf(0, 0), waveHalf(0, 0), shared(0)}) std::fill(start, start + kPoolSamples, kDirt);
    }
    static bool allZero(const std::vector<LONG>& samples) {
        return std::all_of(samples.begin(), samples.end(), [](LONG s) { return s == 0; });
    }

    ULONG n = 0;
};

// SetChannelBuffer ------------------------------------------------------------------------------

constexpr int64_t kStride1Extent = 4 + 4 * 8191;  // the largest half-buffer at stride 1

// The offset is signed and 64 bits wide so that a row can lie below the mapping or be computed
// from its end.
struct AddressCase {
    const char* name;
    int64_t offset;  // from the start of the driver's user view
    ULONG stride;
    bool mapped;
    bool accepted;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AsioAddresses : public Clients, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AsioAddresses, AViewIsPlacedOnlyWhereTheLargestHalfFitsInsideTheMapping) {
    const AddressCase& c = GetParam();
    // The record first gets a valid view at an offset and stride that no row uses. A refused call
    // must leave exactly this view in place, and an accepted one visibly replaces it.
    placeAsio(1, 0, 1, 4096, 3);
    velmo::ChannelRecord& r = record(velmo::kCapture, velmo::kAsioClient, 0);
    r.active = 1;
    r.fillCount[1] = 3;
    r.currentHalf = 1;
    const velmo::ChannelRecord before = r;
    // The view is detached only now, because the placement above needs the mapping to be accepted.
    if (!c.mapped) engine().DetachClientView();

    // The arguments are client, direction, channel, half, stride and address, while record() takes
    // the direction first. The status is success either way, so the record is the only sign of a
    // refusal.
    EXPECT_EQ(adapter().SetChannelBuffer(velmo::kAsioClient, 1, 0, 1, c.stride, userAddress(c.offset)), STATUS_SUCCESS)
        << "a refusal is not reported";
    if (c.accepted) {
        // The driver passes an address in its own view, and the record must hold the engine's
        // address for the same byte offset in the pool.
        EXPECT_EQ(r.half[1].samples, shared(ULONG(c.offset))) << "translated into the driver's view";
        EXPECT_EQ(r.half[1].stride, c.stride);
        EXPECT_EQ(r.fillCount[1], 0u);
        EXPECT_EQ(r.currentHalf, 0u);
        EXPECT_EQ(r.active, 1u) << "the ASIO driver's run state is its own";
        EXPECT_EQ(r.half[0].samples, before.half[0].samples);
    } else {
        EXPECT_TRUE(same(r, before)) << "a refused address changes nothing";
    }
}

// A view spans 4 + 4 * 8191 * stride bytes: 32768 at stride 1, 65532 at stride 2, 262116 at stride
// 8 and 294880 at stride 9; the pool's size lies between the last two. Stride 0 needs only 4
// bytes, so the last sample will do. At stride 0x80000000 the product is a multiple of 2^32, so
// 32-bit arithmetic would leave 4 bytes and wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    SetChannelBuffer, AsioAddresses,
    ::testing::Values(AddressCase{"StartOfThePool", 0, 1, true, true},
                      AddressCase{"LastPlaceTheLargestHalfFits", kPoolBytes - kStride1Extent, 1, true, true},
                      AddressCase{"OneSampleFurther", kPoolBytes - kStride1Extent + 4, 1, true, false},
                      AddressCase{"BelowTheMapping", -4, 1, true, false},
                      AddressCase{"PastTheMapping", kPoolBytes, 1, true, false},
                      AddressCase{"InterleavedNeedsTwiceTheRoom", kPoolBytes - kStride1Extent, 2, true, false},
                      AddressCase{"WidestStrideThatFits", 0, 8, true, true},
                      AddressCase{"StrideTooWideForThePool", 0, 9, true, false},
                      AddressCase{"StrideThatWrapsIn32Bits", 0, 0x80000000u, true, false},
                      AddressCase{"StrideZeroOnTheLastSample", kPoolBytes - 4, 0, true, true},
                      AddressCase{"BetweenTwoSamples", 2, 1, true, false},
                      AddressCase{"PoolNotMapped", 0, 1, false, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct PlacementCase {
    const char* name;
    ULONG client;
    ULONG activeBefore;
    ULONG activeAfter;
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public Clients, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, AViewStartsAtHalf0WithItsFillCountResetAndTheClientsOwnActiveRule) {
    const PlacementCase& c = GetParam();
    std::vector<LONG> local(kHalfSamples);  // a driver buffer of the test's own
    velmo::ChannelRecord& r = record(velmo::kPlayback, c.client, 1);
    r.active = c.activeBefore;
    r.fillCount[1] = 4;
    r.currentHalf = 1;
    const velmo::Channel otherHalf = r.half[0];
    // Only the ASIO client's address is translated, so it has to lie in the user view. The device
    // and wave clients' addresses are stored as given, which lets the test use a buffer of its
    // own.
    PVOID address = c.client == velmo::kAsioClient ? userAddress(64) : local.data();
    LONG* expected = c.client == velmo::kAsioClient ? shared(64) : local.data();

    adapter().SetChannelBuffer(c.client, 0, 1, 1, 2, address);
    EXPECT_EQ(r.half[1].samples, expected);
    EXPECT_EQ(r.half[1].stride, 2u);
    EXPECT_EQ(r.half[0].samples, otherHalf.samples);
    EXPECT_EQ(r.fillCount[1], 0u);
    EXPECT_EQ(r.currentHalf, 0u);
    EXPECT_EQ(r.active, c.activeAfter);
    // Nothing will run on the test's buffer after the test.
    r.half[1] = {nullptr, 2};
}

// The device and wave rows start from the opposite of the expected state, so active has to be
// written. The two ASIO rows start from 0 and from 1 to show that it is left alone.
INSTANTIATE_TEST_SUITE_P(SetChannelBuffer, Placement,
                         ::testing::Values(PlacementCase{"ADeviceViewIsLiveAtOnce", velmo::kDeviceClient, 0, 1},
                                           PlacementCase{"AMovedWaveViewWaitsForItsStream", velmo::kWaveClient, 1, 0},
                                           PlacementCase{"AnIdleAsioChannelStaysIdle", velmo::kAsioClient, 0, 0},
                                           PlacementCase{"ARunningAsioChannelKeepsRunning", velmo::kAsioClient, 1, 1}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// BufferSwitched and SetClientHalf ---------------------------------------------------------------

struct SwitchCase {
    const char* name;
    ULONG which;
    ULONG half;
    ULONG direction;  // of the records it resets
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class Switched : public Clients, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switched, ResetsThatHalfOfOneClientsRecordsActiveOrNot) {
    const SwitchCase& c = GetParam();
    markRecords();
    // markRecords() leaves half 1 current, which would hide a switch to half 1. Starting every
    // record on the opposite half makes the move visible in each row.
    for (ULONG i = 0; i < 12; ++i) record(i / 6, i / 2 % 3, i % 2).currentHalf = 1 - c.half;
    const Table before = table();
    // The call is made with the buffer lock held, as for the other calls that work on a half in
    // this suite. The table is copied outside the lock.
    engine().LockBuffers();
    engine().BufferSwitched(c.which, c.half);
    engine().UnlockBuffers();

    const Table after = table();
    for (ULONG i = 0; i < 12; ++i) {
        SCOPED_TRACE("record " + std::to_string(i / 6) + "/" + std::to_string(i / 2 % 3) + "/" + std::to_string(i % 2));
        // Everything outside the one client and direction must be byte for byte the same. For a
        // switch to half 1, a matching record goes from counts 5 and 6 on half 0 to counts 5 and 0
        // on half 1.
        if (i / 6 != c.direction || i / 2 % 3 != c.which) {
            EXPECT_TRUE(same(after[i], before[i]));
            continue;
        }
        EXPECT_EQ(after[i].fillCount[c.half], 0u);
        EXPECT_EQ(after[i].fillCount[1 - c.half], before[i].fillCount[1 - c.half]);
        EXPECT_EQ(after[i].currentHalf, c.half);
        EXPECT_EQ(after[i].active, before[i].active);
    }
}

// The first number picks both the client and the direction: 0 resets the device's playback
// records, 1 the wave client's capture records and 2 the ASIO client's capture records.
INSTANTIATE_TEST_SUITE_P(BufferSwitched, Switched,
                         ::testing::Values(SwitchCase{"DevicePlayback", 0, 1, velmo::kPlayback},
                                           SwitchCase{"WaveCapture", 1, 1, velmo::kCapture},
                                           SwitchCase{"AsioCapture", 2, 0, velmo::kCapture}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct HalfCase {
    const char* name;
    ULONG direction;
    ULONG client;
    ULONG half;
    ULONG activeChannels;  // bit c: channel c active
};
void PrintTo(const HalfCase& c, std::ostream* os) { *os << c.name; }

class ClientHalf : public Clients, public ::testing::WithParamInterface<HalfCase> {};

TEST_P(ClientHalf, MovesTheActiveChannelsOfOneClientToTheHalfWithItsFillCountReset) {
    const HalfCase& c = GetParam();
    markRecords();
    for (ULONG i = 0; i < 12; ++i) record(i / 6, i / 2 % 3, i % 2).currentHalf = 1 - c.half;
    // Both channels are set from the mask whatever their state was. Mask 1 makes channel 0 active
    // and channel 1 idle; mask 3 makes both active.
    for (ULONG ch = 0; ch < 2; ++ch) record(c.direction, c.client, ch).active = (c.activeChannels >> ch) & 1;
    const Table before = table();
    engine().LockBuffers();
    engine().SetClientHalf(c.direction, c.client, c.half);
    engine().UnlockBuffers();

    const Table after = table();
    for (ULONG i = 0; i < 12; ++i) {
        SCOPED_TRACE("record " + std::to_string(i / 6) + "/" + std::to_string(i / 2 % 3) + "/" + std::to_string(i % 2));
        // Unlike BufferSwitched, SetClientHalf passes over idle channels. In the row
        // OnlyTheActiveChannelFollows, channel 0 moves to half 1 with counts 5 and 0, while
        // channel 1 stays on half 0 with 5 and 6.
        const bool moves = i / 6 == c.direction && i / 2 % 3 == c.client && ((c.activeChannels >> (i % 2)) & 1);
        if (!moves) {
            EXPECT_TRUE(same(after[i], before[i]));
            continue;
        }
        EXPECT_EQ(after[i].currentHalf, c.half);
        EXPECT_EQ(after[i].fillCount[c.half], 0u);
        EXPECT_EQ(after[i].fillCount[1 - c.half], before[i].fillCount[1 - c.half]);
    }
}

INSTANTIATE_TEST_SUITE_P(SetClientHalf, ClientHalf,
                         ::testing::Values(HalfCase{"WavePlayback", velmo::kPlayback, velmo::kWaveClient, 1, 3},
                                           HalfCase{"DeviceCapture", velmo::kCapture, velmo::kDeviceClient, 0, 3},
                                           HalfCase{"OnlyTheActiveChannelFollows", velmo::kPlayback, velmo::kAsioClient,
                                                    1, 1},
                                           HalfCase{"AnIdleClientStaysPut", velmo::kCapture, velmo::kWaveClient, 0, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// EnableClientChannels ---------------------------------------------------------------------------

class StreamDirection : public Clients, public ::testing::WithParamInterface<ULONG> {};

TEST_P(StreamDirection, EnablingJoinsFromHalf0AndDisablingClearsOnlyItsOwnDirection) {
    const ULONG direction = GetParam();
    WaveStream stream(rig, direction);
    // Marked before the stream runs, so that the half and fill counts found afterwards must come
    // from the enabling and not from a table that was zero already.
    markRecords();
    stream.run();
    for (ULONG ch = 0; ch < 2; ++ch) {
        const velmo::ChannelRecord& r = record(direction, velmo::kWaveClient, ch);
        EXPECT_EQ(r.active, 1u);
        EXPECT_EQ(r.currentHalf, 0u);
        EXPECT_EQ(r.fillCount[0] + r.fillCount[1], 0u);
    }
    EXPECT_EQ(engine().AnyClientActive(), 1u);

    // Dirtied only after the start, so that what is found cleared later was cleared by the pause.
    dirtyPools();
    std::vector<LONG> device = devicePool();
    std::vector<LONG> wave = wavePool();
    for (ULONG h = 0; h < 2; ++h) {
        for (ULONG s = 0; s < 2 * n; ++s) {
            // poolHalfOffset() counts bytes, hence the division by 4 to index samples. Only the 2
            // * n samples in use are expected to be cleared; the rest of each half keeps its dirt.
            device[velmo::poolHalfOffset(direction, h) / 4 + s] = 0;
            // A playback stream's wave halves are left as they are; only a capture stream's are
            // expected to be zeroed.
            if (direction == velmo::kCapture) wave[velmo::poolHalfOffset(velmo::kCapture, h) / 4 + s] = 0;
        }
    }
    const std::vector<LONG> shared = sharedPool();
    stream.pause();
    EXPECT_EQ(record(direction, velmo::kWaveClient, 0).active + record(direction, velmo::kWaveClient, 1).active, 0u);
    EXPECT_EQ(engine().AnyClientActive(), 0u);
    EXPECT_TRUE(devicePool() == device)
        << "the device does not go on playing or delivering the stream's last halves; the other direction's are "
           "not the stream's";
    EXPECT_TRUE(wavePool() == wave) << "a capture stream's wave halves cleared, nothing else";
    EXPECT_TRUE(sharedPool() == shared);
}

INSTANTIATE_TEST_SUITE_P(EnableClientChannels, StreamDirection, ::testing::Values(velmo::kPlayback, velmo::kCapture),
                         [](const auto& testInfo) {
                             return testInfo.param == velmo::kPlayback ? "Playback" : "Capture";
                         });

TEST_F(Clients, OnlyTheFirstClientStartsStreaming) {
    WaveStream playback(rig, velmo::kPlayback);
    WaveStream capture(rig, velmo::kCapture);
    playback.run();
    EXPECT_EQ(streamingStarts(), 1u);
    capture.run();
    placeAllAsio();
    runAsio(3, 3, 1);
    EXPECT_EQ(streamingStarts(), 1u) << "a client arriving to others leaves the engine alone";

    playback.stop();
    capture.stop();
    // Stopping uses the same masks as starting, with run 0. It has to empty both directions, since
    // one channel left active would make the next client not the first.
    runAsio(3, 3, 0);
    EXPECT_EQ(engine().AnyClientActive(), 0u);
    playback.run();
    EXPECT_EQ(streamingStarts(), 2u) << "the next first client starts again";
}

TEST_F(Clients, TheLastClientToLeaveStopsStreaming) {
    letStreamingRun();
    WaveStream playback(rig, velmo::kPlayback);
    playback.run();
    ASSERT_TRUE(interfacesOpen()) << "the first client starts streaming";
    placeAllAsio();
    runAsio(3, 0, 1);
    whileTimePasses([&] { playback.stop(); });
    EXPECT_TRUE(interfacesOpen()) << "the ASIO driver still streams";
    whileTimePasses([&] { runAsio(3, 0, 0); });
    // Only the last stop brings streaming interfaces 1 and 2 back to alternate setting 0; after
    // the wave stream's stop they were still open.
    EXPECT_EQ(rig.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(rig.device().usbState().alternateSetting(2), 0);
}

TEST_F(Clients, AStreamNamingMoreChannelsThanTheDeviceHasUsesItsTwo) {
    const Table before = table();
    // Six channels are named where a client has two per direction. All twelve records are
    // compared, so an enable that ran on into another client's channels would be caught.
    adapter().EnableClientChannels(velmo::kWaveClient, 0, 0, 6, 1);
    const Table after = table();
    for (ULONG i = 0; i < 12; ++i) {
        const bool wavePlayback = i / 6 == velmo::kPlayback && i / 2 % 3 == velmo::kWaveClient;
        EXPECT_EQ(after[i].active, wavePlayback ? 1u : before[i].active) << "record " << i;
    }
    // Disabling names the same six channels, and it must leave no channel active.
    adapter().EnableClientChannels(velmo::kWaveClient, 0, 0, 6, 0);
    EXPECT_EQ(engine().AnyClientActive(), 0u);
}

// SetClientRunState ------------------------------------------------------------------------------

struct RunCase {
    const char* name;
    ULONG playbackMask;
    ULONG captureMask;
    ULONG run;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunState : public Clients, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunState, TheMasksNameTheChannelsAndEachChangeStartsOnAZeroedPool) {
    const RunCase& c = GetParam();
    placeAllAsio();
    dirtyPools();
    // In the last row run is 7, and the channels must still end with active equal to 1, not 7.
    runAsio(c.playbackMask, c.captureMask, c.run);
    for (ULONG ch = 0; ch < 2; ++ch) {
        // Bit c of a mask names channel c. Mask 0xC has bits 2 and 3 set, so (0xC >> 0) & 1 and
        // (0xC >> 1) & 1 are both 0 and neither channel starts.
        EXPECT_EQ(record(velmo::kPlayback, velmo::kAsioClient, ch).active, (c.playbackMask >> ch) & 1) << ch;
        EXPECT_EQ(record(velmo::kCapture, velmo::kAsioClient, ch).active, (c.captureMask >> ch) & 1) << ch;
    }
    // Holds in every row, including the one whose masks name no existing channel: the call itself
    // zeroes the pool, not the start of a channel.
    EXPECT_TRUE(allZero(sharedPool()));

    dirtyPools();
    // The last channel to leave a direction clears the device's halves of
    // that direction, at the size in use; the other direction's stay.
    std::vector<LONG> device = devicePool();
    for (ULONG direction = 0; direction < 2; ++direction) {
        // A direction in which no channel was running has nothing to leave it, so its halves keep
        // their dirt. Mask 0xC & 3 is 0 and clears nothing. Mask 1 clears the left and the right
        // samples of both playback halves, although only the left channel ran.
        if (!((direction == velmo::kPlayback ? c.playbackMask : c.captureMask) & 3)) continue;
        for (ULONG h = 0; h < 2; ++h)
            for (ULONG s = 0; s < 2 * n; ++s) device[velmo::poolHalfOffset(direction, h) / 4 + s] = 0;
    }
    runAsio(c.playbackMask, c.captureMask, 0);
    for (ULONG ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(record(velmo::kPlayback, velmo::kAsioClient, ch).active, 0u) << ch;
        EXPECT_EQ(record(velmo::kCapture, velmo::kAsioClient, ch).active, 0u) << ch;
    }
    EXPECT_EQ(engine().AnyClientActive(), 0u);
    EXPECT_TRUE(allZero(sharedPool()));
    EXPECT_TRUE(devicePool() == device) << "a channel leaving clears the device's halves of its direction only";
}

INSTANTIATE_TEST_SUITE_P(SetClientRunState, RunState,
                         ::testing::Values(RunCase{"BothDirections", 3, 3, 1}, RunCase{"LeftOutputOnly", 1, 0, 1},
                                           RunCase{"RightInputOnly", 0, 2, 1},
                                           RunCase{"BitsPastTheDevicesChannelsAreIgnored", 0xC, 0xF0, 1},
                                           RunCase{"AnyNonZeroRunStarts", 3, 3, 7}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Clears -----------------------------------------------------------------------------------------

struct ClearCase {
    const char* name;
    ULONG client;
    ULONG channel;
};
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearCapture : public Clients, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearCapture, ClearsBothHalvesOfOneCaptureChannelAndTheDevicesIdleCapture) {
    const ClearCase& c = GetParam();
    placeAsio(1, 0, 0, 0, 2);  // ASIO input interleaved at the start of the pool
    // Half 0 takes the first 2 * n samples and half 1 the next 2 * n, with the channels
    // alternating. With n = 256, the right channel of half 1 starts at byte 2 * 4 * 256 + 4 =
    // 2052, which is sample 513.
    placeAsio(1, 1, 0, 4, 2);
    placeAsio(1, 0, 1, 2 * 4 * n, 2);
    placeAsio(1, 1, 1, 2 * 4 * n + 4, 2);
    dirtyPools();
    std::vector<LONG> wave = wavePool();
    std::vector<LONG> shared = sharedPool();
    // The expected pools are the dirty ones with one channel's samples zeroed, so the neighbouring
    // channel between them must survive. The Device row enters neither branch, and both client
    // pools must stay as they were.
    if (c.client == velmo::kWaveClient)
        for (ULONG h = 0; h < 2; ++h)
            for (ULONG i = 0; i < n; ++i) wave[velmo::poolHalfOffset(velmo::kCapture, h) / 4 + 2 * i + c.channel] = 0;
    if (c.client == velmo::kAsioClient)
        for (ULONG h = 0; h < 2; ++h)
            for (ULONG i = 0; i < n; ++i) shared[h * 2 * n + 2 * i + c.channel] = 0;

    // No client captures: the device's capture halves are stale; its
    // playback halves are not capture's to clear.
    std::vector<LONG> device = devicePool();
    // This part is expected in every row, whichever client and channel the call names, because no
    // capture client is active.
    for (ULONG h = 0; h < 2; ++h)
        for (ULONG s = 0; s < 2 * n; ++s) device[velmo::poolHalfOffset(velmo::kCapture, h) / 4 + s] = 0;

    engine().ClearClientCapture(c.client, c.channel);
    EXPECT_TRUE(devicePool() == device);
    EXPECT_TRUE(wavePool() == wave);
    EXPECT_TRUE(sharedPool() == shared);
}

INSTANTIATE_TEST_SUITE_P(ClearClientCapture, ClearCapture,
                         ::testing::Values(ClearCase{"WaveLeft", velmo::kWaveClient, 0},
                                           ClearCase{"WaveRight", velmo::kWaveClient, 1},
                                           ClearCase{"AsioRightInterleaved", velmo::kAsioClient, 1},
                                           ClearCase{"Device", velmo::kDeviceClient, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The map property attaches the address it mapped the pool at. A second
// mapping while one is attached must not move the translation under the
// ASIO driver's channels.
TEST_F(Clients, TheSharedPoolTakesOneClientViewAtATime) {
    // The second view is 4 GiB from the first, far more than the pool's size, so no address fits
    // both views and a placement shows which one was used for the translation.
    constexpr int64_t kElsewhere = int64_t(1) << 32;
    const velmo::ChannelRecord& r = record(velmo::kCapture, velmo::kAsioClient, 0);
    EXPECT_FALSE(engine().AttachClientView(userAddress(kElsewhere))) << "a second view while one is attached";
    placeAsio(1, 0, 0, 4096);
    EXPECT_EQ(r.half[0].samples, shared(4096)) << "translated from the first view";

    engine().DetachClientView();
    EXPECT_FALSE(engine().ClientViewAttached());
    EXPECT_FALSE(engine().AttachClientView(nullptr)) << "a null view is no mapping";
    ASSERT_TRUE(engine().AttachClientView(userAddress(kElsewhere)));
    // Only the distance from the attached view's start counts: kElsewhere + 8192 lies 8192 bytes
    // into the new view and so lands at byte 8192 of the pool.
    placeAsio(1, 0, 0, kElsewhere + 8192);
    EXPECT_EQ(r.half[0].samples, shared(8192)) << "translated from the new view";
}

TEST_F(Clients, ClearAllBuffersZeroesTheSharedPoolOnlyWhileItIsMapped) {
    dirtyPools();
    engine().DetachClientView();
    engine().ClearAllBuffers();
    EXPECT_TRUE(allZero(devicePool()));
    EXPECT_TRUE(allZero(wavePool()));
    EXPECT_EQ(sharedPool(), std::vector<LONG>(kPoolSamples, kDirt)) << "unmapped, it is its client's business";
    // The shared pool still holds its dirt, so attaching a view is the only thing that changed
    // before the second clear.
    ASSERT_TRUE(engine().AttachClientView(userAddress(0)));
    engine().ClearAllBuffers();
    EXPECT_TRUE(allZero(sharedPool()));
}

// Indices outside the table ----------------------------------------------------------------------

struct OutOfRangeCase {
    const char* name;
    std::function<void(IAdapterCommon&)> call;
};
void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

class OutOfRange : public Clients, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRange, ChangesNothingAnywhere) {
    WaveStream playback(rig, velmo::kPlayback);
    WaveStream capture(rig, velmo::kCapture);
    // Every client runs in both directions, so a stray index would find live channels to stop,
    // move or mix.
    playback.run();
    capture.run();
    placeAllAsio();
    runAsio(3, 3, 1);
    // Comes after all the starts, which clear memory themselves, and before the copies that the
    // call is judged by.
    dirtyPools();
    const Table records = table();
    const std::vector<LONG> device = devicePool(), wave = wavePool(), sharedBefore = sharedPool();
    const size_t starts = streamingStarts();

    GetParam().call(adapter());
    const Table after = table();
    for (ULONG i = 0; i < 12; ++i) EXPECT_TRUE(same(after[i], records[i])) << "record " << i;
    EXPECT_TRUE(devicePool() == device);
    EXPECT_TRUE(wavePool() == wave);
    EXPECT_TRUE(sharedPool() == sharedBefore);
    // Neither stream may have been serviced: a call with a bad half must not get as far as asking
    // a client for samples or handing it any.
    EXPECT_EQ(playback.services() + capture.services(), 0u);
    EXPECT_EQ(streamingStarts(), starts);
}

// For the calls that the other tests make with the buffer lock held. The remaining rows call the
// adapter without it.
void underLock(IAdapterCommon& adapter, const std::function<void()>& call) {
    adapter.LockBuffers();
    call();
    adapter.UnlockBuffers();
}

// Each row has exactly one index one past its range, 3 for a client and 2 for a direction, channel
// or half, with the others valid. A change can therefore be traced to the missing check of that
// one index. The enable and run-state rows pass 0 to stop, which would silence running channels if
// it reached them.
INSTANTIATE_TEST_SUITE_P(
    Indices, OutOfRange,
    ::testing::Values(
        OutOfRangeCase{"FillPlaybackBufferHalf2",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.FillPlaybackBuffer(2); }); }},
        OutOfRangeCase{"ProcessCaptureBufferHalf2",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.ProcessCaptureBuffer(2); }); }},
        OutOfRangeCase{"BufferSwitchedWhich3",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.BufferSwitched(3, 0); }); }},
        OutOfRangeCase{"BufferSwitchedHalf2", [](IAdapterCommon& a) { underLock(a, [&] { a.BufferSwitched(1, 2); }); }},
        OutOfRangeCase{"SetClientHalfDirection2",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.SetClientHalf(2, 1, 0); }); }},
        OutOfRangeCase{"SetClientHalfClient3",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.SetClientHalf(0, 3, 0); }); }},
        OutOfRangeCase{"SetClientHalfHalf2",
                       [](IAdapterCommon& a) { underLock(a, [&] { a.SetClientHalf(0, 1, 2); }); }},
        OutOfRangeCase{
            "SetChannelBufferClient3",
            [](IAdapterCommon& a) { a.SetChannelBuffer(3, 0, 0, 0, 1, reinterpret_cast<PVOID>(kUserView)); }},
        OutOfRangeCase{
            "SetChannelBufferChannel2",
            [](IAdapterCommon& a) { a.SetChannelBuffer(2, 0, 2, 0, 1, reinterpret_cast<PVOID>(kUserView)); }},
        OutOfRangeCase{
            "SetChannelBufferHalf2",
            [](IAdapterCommon& a) { a.SetChannelBuffer(2, 1, 0, 2, 1, reinterpret_cast<PVOID>(kUserView)); }},
        OutOfRangeCase{"ClearClientCaptureClient3", [](IAdapterCommon& a) { a.ClearClientCapture(3, 0); }},
        OutOfRangeCase{"ClearClientCaptureChannel2", [](IAdapterCommon& a) { a.ClearClientCapture(1, 2); }},
        OutOfRangeCase{"EnableClientChannelsClient3", [](IAdapterCommon& a) { a.EnableClientChannels(3, 0, 0, 2, 0); }},
        OutOfRangeCase{"SetClientRunStateClient3", [](IAdapterCommon& a) { a.SetClientRunState(3, 3, 3, 0); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace enginetest
