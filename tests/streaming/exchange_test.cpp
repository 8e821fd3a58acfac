// The half-buffer exchange's arithmetic, driven directly: where each byte of a
// transfer lands in which half, and the adapter calls of every half switch in
// their order. The adapter here is a recorder with real halves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/usb/exchange.h"
#include "driver/usb/usb_stream_client.h"
#include "tests/support/case_name.h"

namespace velmo::testing {
namespace {

// These values index halves_, feed the pattern and appear as digits in the logged calls, so the
// expected strings further down depend on them.
constexpr ULONG kCaptureDir = 1;
constexpr ULONG kPlaybackDir = 0;

// The adapter side: two halves per direction and a log of the calls.
class RecordingAdapter final : public UsbStreamClient {
public:
    explicit RecordingAdapter(ULONG frames) : frames_(frames) {
        for (ULONG d = 0; d < 2; ++d)
            for (ULONG h = 0; h < 2; ++h) {
                // Eight bytes a frame, so 256 frames give a half of 2048 bytes.
                halves_[d][h].resize(frames * 8);
                for (size_t i = 0; i < halves_[d][h].size(); ++i) halves_[d][h][i] = pattern(d, h, i);
            }
    }
    // The direction and half terms shift the sequence, so the same offset holds a different byte
    // in each of the four halves: playback byte 0 is 0 in half 0 and 31 in half 1.
    static UCHAR pattern(ULONG direction, ULONG half, size_t i) { return UCHAR(direction * 97 + half * 31 + i * 7); }

    ULONG GetCurrentRate() override { return 48000; }
    ULONG GetBufferFrames() override { return frames_; }
    PVOID GetDeviceBuffer(ULONG direction, ULONG half) override { return halves_[direction][half].data(); }
    void LockBuffers() override { calls.push_back("lock"); }
    void UnlockBuffers() override { calls.push_back("unlock"); }
    // Only logs: the half keeps its pattern, so a transfer that comes round to it again must read
    // the same bytes.
    void FillPlaybackBuffer(ULONG half) override { calls.push_back("fill " + std::to_string(half)); }
    void ProcessCaptureBuffer(ULONG half) override { calls.push_back("process " + std::to_string(half)); }
    void BufferSwitched(ULONG which, ULONG half) override {
        calls.push_back("switched " + std::to_string(which) + " " + std::to_string(half));
    }
    void SetClientHalf(ULONG direction, ULONG client, ULONG half) override {
        calls.push_back("client-half " + std::to_string(direction) + " " + std::to_string(client) + " " +
                        std::to_string(half));
    }

    std::vector<UCHAR>& half(ULONG direction, ULONG h) { return halves_[direction][h]; }
    void setFrames(ULONG frames) { frames_ = frames; }

    std::vector<std::string> calls;

private:
    ULONG frames_;
    std::vector<UCHAR> halves_[2][2];
};

// The log names the half just completed, and the client is pointed at it only after it has been
// processed, all under one lock.
std::vector<std::string> captureSwitch(ULONG half) {
    return {"lock", "process " + std::to_string(half), "client-half 1 0 " + std::to_string(half), "unlock"};
}
// Unlike capture, the log names the half about to be read, which is filled before the switch is
// reported.
std::vector<std::string> playbackSwitch(ULONG toHalf) {
    return {"lock", "fill " + std::to_string(toHalf), "switched 0 " + std::to_string(toHalf), "unlock"};
}
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Where each byte of a transfer goes: a half, an offset in it, and how many
// bytes run on from there.
struct Segment {
    ULONG half;
    ULONG offset;
    ULONG bytes;
};

// One row serves both directions. In the first, 1000 + 6000 = 7000 bytes cover three halves of
// 2048 (6144) and leave the cursor at 856 in half 1.
struct Case {
    const char* name;
    ULONG frames;  // of one half: H = frames x 8 bytes
    // The byte position comes first, then the half.
    HalfCursor start;
    ULONG bytes;
    // The lengths must add up to the row's byte count, which both tests check.
    std::vector<Segment> segments;
    // With 64 frames H is 512, so a start at 1500 lists half 0 here although no segment touches
    // it.
    std::vector<ULONG> switchedFrom;  // halves completed, in order
    HalfCursor end;
};

// H = 2048 bytes (256 frames).
const Case kCases[] = {
    {"SixThousandBytesFromPosition1000SwitchThreeTimes",
     256,
     {1000, 0},
     6000,
     {{0, 1000, 1048}, {1, 0, 2048}, {0, 0, 2048}, {1, 0, 856}},
     {0, 1, 0},
     {856, 1}},
    {"FillingAHalfExactlySwitchesAtOnce", 256, {1000, 0}, 1048, {{0, 1000, 1048}}, {0}, {0, 1}},
    {"WithinOneHalfNoSwitch", 256, {0, 1}, 2047, {{1, 0, 2047}}, {}, {2047, 1}},
    {"NothingMovesNothing", 256, {12, 1}, 0, {}, {}, {12, 1}},
    {"TwoWholeHalvesFromTheStart", 256, {0, 0}, 4096, {{0, 0, 2048}, {1, 0, 2048}}, {0, 1}, {0, 0}},
    // A latency made shorter while streaming: the cursor is past the new end,
    // so the half it is in counts as complete.
    {"ACursorPastAShortenedHalfCompletesThatHalfFirst", 64, {1500, 0}, 600, {{1, 0, 512}, {0, 0, 88}}, {0, 1}, {88, 0}},
};

class Exchange : public ::testing::TestWithParam<Case> {};

TEST_P(Exchange, CaptureLandsInTurnAndEachFullHalfIsProcessedThenLeft) {
    const Case& c = GetParam();
    RecordingAdapter adapter(c.frames);
    std::vector<UCHAR> transfer(c.bytes);
    // The sequence repeats every 256 bytes. The first row writes parts of both halves twice, 4096
    // bytes apart, so the later bytes equal the earlier ones and every segment can be checked
    // after the whole transfer.
    for (size_t i = 0; i < transfer.size(); ++i) transfer[i] = UCHAR(i * 13 + 5);

    HalfCursor cursor = c.start;
    deliverCapture(adapter, cursor, transfer.data(), c.bytes);

    ULONG at = 0;
    for (const Segment& s : c.segments) {
        const std::vector<UCHAR>& half = adapter.half(kCaptureDir, s.half);
        for (ULONG i = 0; i < s.bytes; ++i)
            ASSERT_EQ(half[s.offset + i], transfer[at + i]) << "half " << s.half << " byte " << s.offset + i;
        at += s.bytes;
    }
    EXPECT_EQ(at, c.bytes);
    std::vector<std::string> expected;
    for (ULONG half : c.switchedFrom) expected = concat({expected, captureSwitch(half)});
    // Comparing the whole log also catches extra calls: a row without a switch expects no calls,
    // not even a lock.
    EXPECT_EQ(adapter.calls, expected);
    EXPECT_EQ(cursor.position, c.end.position);
    EXPECT_EQ(cursor.half, c.end.half);
}

TEST_P(Exchange, PlaybackTakesInTurnAndEachUsedHalfIsLeftForTheOtherFreshlyMixed) {
    const Case& c = GetParam();
    RecordingAdapter adapter(c.frames);
    // A filler value, so that a stretch the exchange leaves unwritten does not match the pattern.
    std::vector<UCHAR> transfer(c.bytes, 0xEE);

    HalfCursor cursor = c.start;
    fillPlayback(adapter, cursor, transfer.data(), c.bytes);

    ULONG at = 0;
    for (const Segment& s : c.segments) {
        for (ULONG i = 0; i < s.bytes; ++i)
            ASSERT_EQ(transfer[at + i], RecordingAdapter::pattern(kPlaybackDir, s.half, s.offset + i))
                << "transfer byte " << at + i;
        at += s.bytes;
    }
    EXPECT_EQ(at, c.bytes);
    std::vector<std::string> expected;
    // The table lists halves left behind; playback logs the one it moves to, so leaving half 0
    // expects a fill of half 1.
    for (ULONG half : c.switchedFrom) expected = concat({expected, playbackSwitch(1 - half)});
    EXPECT_EQ(adapter.calls, expected);
    EXPECT_EQ(cursor.position, c.end.position);
    EXPECT_EQ(cursor.half, c.end.half);
}

INSTANTIATE_TEST_SUITE_P(Cases, Exchange, ::testing::ValuesIn(kCases), velmo::testing::CaseName());

TEST(ExchangeWithoutHalves, PlaybackSendsSilenceAndCaptureDropsWhenTheAdapterHasNoBuffers) {
    // Zero frames make a half of zero bytes, where no byte could ever be placed, so both calls
    // must return without waiting for a half to fill.
    struct NoBuffers final : UsbStreamClient {
        ULONG GetCurrentRate() override { return 48000; }
        ULONG GetBufferFrames() override { return 0; }
    } adapter;
    std::vector<UCHAR> transfer(100, 0xEE);
    HalfCursor cursor;
    fillPlayback(adapter, cursor, transfer.data(), ULONG(transfer.size()));
    // The buffer started as 0xEE, so zeros here prove that silence was written and not merely left
    // in place.
    EXPECT_EQ(transfer, std::vector<UCHAR>(100, 0));
    deliverCapture(adapter, cursor, transfer.data(), ULONG(transfer.size()));
    // Checked after both calls: neither direction may advance or switch the cursor when there are
    // no halves.
    EXPECT_EQ(cursor.position, 0u);
    EXPECT_EQ(cursor.half, 0u);
}

}  // namespace
}  // namespace velmo::testing
