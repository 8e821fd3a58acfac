// Audio streams across the host's socket: a Server carrying them to a
// scripted AudioLink, with a HostAudioLink in front of it and raw
// connections that misbehave on purpose.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/ipc/host_audio_link.h"
#include "platform/ipc/server.h"
#include "tests/support/fake_audio_link.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/ipc/raw_requests.h"
#include "tests/support/fake_kernel_link.h"
#include "tests/support/scratch_dir.h"

namespace ipc {
namespace {

using testing::connectTo;
using testing::hangsUp;
using testing::kWaitMs;
using testing::message;
using testing::rawRequest;
using testing::servingExactly;
using velmo::testing::FakeAudioLink;
using velmo::testing::patternByte;

// Two 16-bit channels make a frame of 4 bytes. The byte counts in the tests below rest on that,
// such as the 3 spare bytes that are refused and the remainder checks by 4.
constexpr audio::Format kStereo16{48000, 2, 16};
constexpr const char* kFilePath = "\\\\?\\fake#0#{0}\\Topology";
// The fixture's message timeout, and the longest wait it lets a client have.
constexpr int kMessageTimeoutMs = 1000;
// TheHostCapsTheWaitsClientsAskFor expects exactly this value, half of kMessageTimeoutMs, so the
// two constants have to be changed together.
constexpr uint32_t kLongestWaitMs = 500;

// Builds the audio a stream carries from byte `from` on. Two calls join without a seam:
// pattern(60, n) is what follows pattern(n), which is how a test checks that a second read
// continues the first.
std::vector<uint8_t> pattern(size_t size, uint64_t from = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(from + i);
    return bytes;
}

// Member order matters here. The server refers to kernel_ and audio_, so both are declared before
// it and outlive it, and dir_ outlives them all. client_ is built from the socket path alone,
// before SetUp has started a server behind that path.
class AudioAcrossTheSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // The one published interface is the file that the out-of-order test creates on its raw
        // connections; the audio tests themselves have no use for it.
        kernel_.interfaces = {{GUID{}, kFilePath, "FAKE\\0", "FAKE"}};
        options_.runtimeDir = dir_.path() + "/run";
        options_.messageTimeoutMs = kMessageTimeoutMs;
        std::string error;
        ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
    }

    velmo::testing::ScratchDir dir_;
    velmo::testing::FakeKernelLink kernel_;
    FakeAudioLink audio_;
    Server server_{kernel_, &audio_};
    ServerOptions options_;
    HostAudioLink client_{socketPathIn(dir_.path() + "/run"), kWaitMs};
};

// Follows one render stream from open to close, then compares what the client was told with what
// the fake engine recorded.
TEST_F(AudioAcrossTheSocket, ARenderStreamsCallsArriveIntact) {
    uint64_t stream = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, stream, info), STATUS_SUCCESS);
    // Zero is kept for "no stream": a failed open hands it back, so a real id must differ from it.
    EXPECT_NE(stream, 0u);
    EXPECT_EQ(info.format, kStereo16);
    EXPECT_EQ(info.framesPerPeriod, 480u);
    EXPECT_EQ(info.queueFrames, 4800u);
    ASSERT_EQ(client_.start(stream), STATUS_SUCCESS);

    // Three messages' worth and a bit, then a part frame that is not taken.
    const std::vector<uint8_t> audio = pattern(3 * kMaxAudioBytes + 1000 + 3);
    uint32_t accepted = 0;
    // With 4-byte frames the 3 * kMaxAudioBytes + 1003 bytes offered end in a part frame. The call
    // still succeeds, and `accepted` tells the caller that the last 3 bytes were left over.
    ASSERT_EQ(client_.write(stream, audio, accepted, kWaitMs), STATUS_SUCCESS);
    EXPECT_EQ(accepted, audio.size() - 3);
    ASSERT_EQ(client_.drain(stream, kWaitMs), STATUS_SUCCESS);
    // Scripted only now, so that the open, start, write and drain above ran against the default
    // answers.
    FakeAudioLink::Script script;
    script.close = STATUS_INVALID_DEVICE_STATE;
    // The frame count needs 33 bits: cut to 32 on its way across the socket it would arrive as 1.
    // The other values all differ, so swapped fields show too.
    script.counters = {0x100000001ull, 7, 960, 12};
    audio_.script(script);
    audio::StreamCounters counters;
    ASSERT_EQ(client_.counters(stream, counters), STATUS_SUCCESS);
    EXPECT_EQ(counters.frames, 0x100000001ull);
    EXPECT_EQ(counters.gapFrames, 7u);
    EXPECT_EQ(counters.queuedFrames, 960u);
    EXPECT_EQ(counters.periods, 12u);
    EXPECT_EQ(client_.close(stream), STATUS_INVALID_DEVICE_STATE) << "the engine's own close status";
    // The stream is gone for the client even though the close returned a failure status. A caller
    // must not close it a second time.
    EXPECT_EQ(client_.openStreams(), 0u);
    ASSERT_TRUE(servingExactly(server_, 0)) << "the host hangs up after the close";

    const auto streams = audio_.streams();
    ASSERT_EQ(streams.size(), 1u);
    const FakeAudioLink::Stream& served = streams.begin()->second;
    EXPECT_EQ(served.direction, audio::Direction::Render);
    EXPECT_TRUE(served.started);
    EXPECT_TRUE(served.closed);
    ASSERT_EQ(served.written.size(), accepted);
    EXPECT_TRUE(std::equal(served.written.begin(), served.written.end(), audio.begin())) << "in order, unchanged";
    size_t writes = 0;
    for (const FakeAudioLink::Call& call : audio_.waits()) {
        // The drain is among the recorded waits as well, and it must not count as a write.
        if (call.what != "write") continue;
        ++writes;
        EXPECT_LE(call.bytes, kMaxAudioBytes);
        EXPECT_EQ(call.bytes % 4, 0u) << "whole frames only";
    }
    // Three messages filled to kMaxAudioBytes and a fourth with the remaining 1000 bytes.
    EXPECT_EQ(writes, 4u);
}

// Reads more than one message can carry, then a little more, to show that the client joins the
// chunks in order and that no byte is lost or repeated between two calls.
TEST_F(AudioAcrossTheSocket, CaptureAudioComesBackInOrder) {
    uint64_t stream = 0;
    audio::StreamInfo info;
    const audio::Format format{96000, 2, 24};  // 6-byte frames: chunks are not powers of two
    ASSERT_EQ(client_.open(audio::Direction::Capture, format, stream, info), STATUS_SUCCESS);
    ASSERT_EQ(client_.start(stream), STATUS_SUCCESS);

    // This is 2100005 bytes. The last 5 cannot hold a 6-byte frame, so the read reports 2100000
    // and leaves them out.
    std::vector<uint8_t> large(350000 * 6 + 5);  // two messages' worth and a bit, then a part frame
    uint32_t got = 0;
    ASSERT_EQ(client_.read(stream, large, got, kWaitMs), STATUS_SUCCESS);
    ASSERT_EQ(got, 350000u * 6) << "whole frames, across three messages";
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + got), pattern(got));
    std::vector<uint8_t> small(60);
    uint32_t more = 0;
    ASSERT_EQ(client_.read(stream, small, more, kWaitMs), STATUS_SUCCESS);
    ASSERT_EQ(more, 60u);
    // The expected bytes start at stream position 2100000, the count the first read returned, not
    // at the size of its buffer.
    EXPECT_EQ(small, pattern(60, got)) << "the next read goes on where the last stopped";

    std::vector<FakeAudioLink::Call> reads = audio_.waits();
    // Three asks for the large read and one for the small.
    ASSERT_EQ(reads.size(), 4u);
    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].bytes % 6, 0u);
        EXPECT_LE(reads[i].bytes, kMaxAudioBytes);
    }
    EXPECT_GT(reads[0].waitMs, 0u) << "the first audio is waited for";
    EXPECT_EQ(reads[1].waitMs, 0u) << "the rest is what is there";
    EXPECT_EQ(client_.close(stream), STATUS_SUCCESS);
}

// An open that the engine refuses must leave nothing behind on either side, whereas a refused
// start leaves an open stream that still has to be closed.
TEST_F(AudioAcrossTheSocket, AFailedOpenComesBackWithTheEnginesStatus) {
    constexpr NTSTATUS kCases[] = {STATUS_NO_SUCH_DEVICE, STATUS_NO_MATCH, STATUS_INVALID_DEVICE_REQUEST,
                                   STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL};
    for (NTSTATUS refusal : kCases) {
        SCOPED_TRACE(km::statusName(refusal));
        FakeAudioLink::Script script;
        script.open = refusal;
        audio_.script(script);
        // Both outputs start with values no failed open should leave, so the checks below show
        // that the client cleared them instead of merely not touching them.
        uint64_t stream = 99;
        audio::StreamInfo info{kStereo16, 1, 1};
        EXPECT_EQ(client_.open(audio::Direction::Render, kStereo16, stream, info), refusal);
        EXPECT_EQ(stream, 0u);
        EXPECT_EQ(info.format, audio::Format{});
        EXPECT_EQ(client_.openStreams(), 0u);
        EXPECT_TRUE(servingExactly(server_, 0)) << "nothing is held for a stream that did not open";
    }
    // A fresh script has every other answer back at its default, so this open succeeds and only
    // the start is refused.
    FakeAudioLink::Script script;
    script.start = STATUS_INVALID_DEVICE_STATE;
    audio_.script(script);
    uint64_t stream = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, stream, info), STATUS_SUCCESS);
    EXPECT_EQ(client_.start(stream), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(client_.close(stream), STATUS_SUCCESS);
}

// The client turns these requests down itself. The host ends a connection that sends a message out
// of order, so one wrong call let through would cost the caller a working stream.
TEST_F(AudioAcrossTheSocket, RequestsAStreamDoesNotTakeFailAtTheClient) {
    uint64_t render = 0, capture = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, render, info), STATUS_SUCCESS);
    ASSERT_EQ(client_.open(audio::Direction::Capture, kStereo16, capture, info), STATUS_SUCCESS);
    uint8_t bytes[64] = {};
    uint32_t count = 0;
    EXPECT_EQ(client_.write(capture, bytes, count, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.drain(capture, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.read(render, bytes, count, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.write(render, std::span(bytes, 3), count, 0), STATUS_INVALID_PARAMETER) << "less than a frame";
    // Both ids are nonzero, so their sum plus one is larger than either and names no open stream.
    EXPECT_EQ(client_.write(render + capture + 1, bytes, count, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(client_.close(render + capture + 1), STATUS_INVALID_HANDLE);
    // A failed open clears the id it is given, so `render` may no longer name the stream
    // afterwards. Checks that need the render stream belong above this call.
    EXPECT_EQ(client_.open(audio::Direction(7), kStereo16, render, info), STATUS_INVALID_PARAMETER);
    // The host counts each connection it ends for a bad message, so zero here means that the
    // refusals above were made without it.
    EXPECT_EQ(server_.counters().dropped, 0u) << "nothing out of order reached the host";
    EXPECT_EQ(client_.openStreams(), 2u);
}

// Checks that the choice between a plain and a whole transfer survives the trip: the engine must
// see the same operation with its `whole` flag set just as the client's caller chose.
TEST_F(AudioAcrossTheSocket, WholeWritesAndReadsReachTheEngineAsSuch) {
    struct Case {
        const char* what;
        bool capture;
        bool whole;
    };
    constexpr Case kCases[] = {
        {"write", false, false},
        {"writeWhole", false, true},
        {"read", true, false},
        {"readWhole", true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case expects exactly one recorded wait, so the record of the case before has to go
        // first.
        audio_.reset({});
        uint64_t render = 0, capture = 0;
        audio::StreamInfo info;
        ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, render, info), STATUS_SUCCESS);
        ASSERT_EQ(client_.open(audio::Direction::Capture, kStereo16, capture, info), STATUS_SUCCESS);
        // 100 frames, which fit in one message, so that each transfer is a single ask on the
        // engine.
        std::vector<uint8_t> bytes = pattern(400);
        uint32_t moved = 0;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (c.capture)
            status = c.whole ? client_.readWhole(capture, bytes, moved, 50) : client_.read(capture, bytes, moved, 50);
        else
            status = c.whole ? client_.writeWhole(render, bytes, moved, 50) : client_.write(render, bytes, moved, 50);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(moved, 400u);
        EXPECT_EQ(bytes, pattern(400)) << "the audio itself, either way";
        const std::vector<FakeAudioLink::Call> waits = audio_.waits();
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].what, c.capture ? "read" : "write");
        EXPECT_EQ(waits[0].whole, c.whole);
        EXPECT_EQ(client_.close(render), STATUS_SUCCESS);
        EXPECT_EQ(client_.close(capture), STATUS_SUCCESS);
    }
}

// A transfer moves what one call on the engine would: the first audio is
// waited for, and a wait longer than one message may ask is asked for again,
// each time no longer than the host grants; then only what moves at once.
TEST_F(AudioAcrossTheSocket, TransfersWaitForTheFirstAudioOnly) {
    // Each case scripts how many asks time out, makes one client call, and counts how many asks it
    // became. A long write with two timeouts takes four: two that time out, one that moves the
    // first kMaxAudioBytes, and one with no wait for the second half.
    uint64_t render = 0, capture = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, render, info), STATUS_SUCCESS);
    ASSERT_EQ(client_.open(audio::Direction::Capture, kStereo16, capture, info), STATUS_SUCCESS);
    enum class Op { Write, Read, Drain };
    const size_t kBytes = 2 * kMaxAudioBytes;
    // `timeouts` and `room` go into the script, `timeoutMs` is the caller's own limit, and the
    // want fields describe the outcome. SIZE_MAX as room means that the queue takes all it is
    // offered.
    struct Case {
        const char* what;
        Op op;
        uint32_t timeoutMs;
        uint32_t timeouts;
        size_t room;
        NTSTATUS want;
        size_t wantMoved;
        size_t wantAsks;
        bool restUnwaited;  // the last ask came after audio moved
    };
    // The 200 ms write fits within one granted wait, so its first timeout is final. The write with
    // room for 4000 bytes stops after one ask, because a part taken means the queue is full. The
    // long drain needs three asks: two timeouts and the one that succeeds.
    const Case kCases[] = {
        {"a long write", Op::Write, 60000, 2, SIZE_MAX, STATUS_SUCCESS, kBytes, 4, true},
        {"a short write", Op::Write, 200, 2, SIZE_MAX, STATUS_TIMEOUT, 0, 1, false},
        {"a write the queue takes part of", Op::Write, 60000, 0, 4000, STATUS_SUCCESS, 4000, 1, false},
        {"a long read", Op::Read, 60000, 2, SIZE_MAX, STATUS_SUCCESS, kBytes, 4, true},
        {"a read that does not wait", Op::Read, 0, 1, SIZE_MAX, STATUS_TIMEOUT, 0, 1, false},
        {"a long drain", Op::Drain, 60000, 2, SIZE_MAX, STATUS_SUCCESS, 0, 3, false},
        {"a short drain", Op::Drain, 0, 2, SIZE_MAX, STATUS_TIMEOUT, 0, 1, false},
    };
    std::vector<uint8_t> buffer = pattern(kBytes);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new script for each case also discards timeouts the last one left unused: the short
        // write consumes only one of its two.
        FakeAudioLink::Script script;
        script.timeouts = c.timeouts;
        script.room = c.room;
        audio_.script(script);
        // The record keeps growing over the cases, so each looks only at the calls added since
        // this point.
        const size_t before = audio_.waits().size();
        uint32_t moved = 0;
        // Starts as a failure that no case expects, so a case whose operation is not handled below
        // cannot pass.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (c.op == Op::Write) status = client_.write(render, buffer, moved, c.timeoutMs);
        if (c.op == Op::Read) status = client_.read(capture, buffer, moved, c.timeoutMs);
        if (c.op == Op::Drain) status = client_.drain(render, c.timeoutMs);
        EXPECT_EQ(status, c.want) << km::statusName(status);
        EXPECT_EQ(moved, c.wantMoved);
        const std::vector<FakeAudioLink::Call> calls = audio_.waits();
        ASSERT_EQ(calls.size() - before, c.wantAsks);
        for (size_t i = before; i < calls.size(); ++i) EXPECT_LE(calls[i].waitMs, kLongestWaitMs);
        if (c.restUnwaited) {
            EXPECT_EQ(calls.back().waitMs, 0u) << "once audio moved, the rest is not waited for";
        }
    }
}

// A close on one thread ends another thread's long wait on the same stream
// after the message in flight, not at that call's own timeout.
TEST_F(AudioAcrossTheSocket, ACloseEndsALongWaitOnAnotherThread) {
    // The two futures are declared after `stream`. Should an ASSERT return early, their
    // destructors first wait for the threads that still refer to it.
    uint64_t stream = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, stream, info), STATUS_SUCCESS);
    FakeAudioLink::Script script;
    script.timeouts = UINT32_MAX;  // a queue that never has room
    audio_.script(script);
    auto writing = std::async(std::launch::async, [&] {
        const uint8_t frame[4] = {};
        uint32_t accepted = 0;
        return client_.write(stream, frame, accepted, 60000);
    });
    // The close must find the write already waiting in the engine. Were it to run first, the write
    // would meet a closed stream and the test would prove nothing about ending a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (audio_.waits().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(audio_.waits().empty()) << "the write is under way";
    auto closing = std::async(std::launch::async, [&] { return client_.close(stream); });
    // The bound is kWaitMs and not the write's own 60000 ms: returning in time is the point of the
    // test.
    ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    // Nothing was accepted before the close, so the caller sees an ordinary timeout and not an
    // invalid handle.
    EXPECT_EQ(writing.get(), STATUS_TIMEOUT);
    EXPECT_EQ(closing.get(), STATUS_SUCCESS);
    EXPECT_EQ(audio_.closed(), 1u) << "and the close itself reached the engine";
}

// Whatever a client asks for, the engine is asked to wait no longer than
// the host lets a reply be late.
TEST_F(AudioAcrossTheSocket, TheHostCapsTheWaitsClientsAskFor) {
    // Raw connections, because HostAudioLink splits long waits by itself and would never send
    // UINT32_MAX. Each stream needs its own connection, since a second open on one ends it.
    Fd render = connectTo(server_.socketPath());
    Fd capture = connectTo(server_.socketPath());
    ASSERT_EQ(rawRequest(render.get(), MessageType::AudioOpen, encodeAudioOpen(audio::Direction::Render, kStereo16)),
              STATUS_SUCCESS);
    ASSERT_EQ(rawRequest(capture.get(), MessageType::AudioOpen, encodeAudioOpen(audio::Direction::Capture, kStereo16)),
              STATUS_SUCCESS);
    const uint8_t frame[4] = {};
    EXPECT_EQ(rawRequest(render.get(), MessageType::AudioWrite, encodeAudioWrite(UINT32_MAX, frame)), STATUS_SUCCESS);
    EXPECT_EQ(rawRequest(render.get(), MessageType::AudioDrain, encodeAudioDrain(UINT32_MAX)), STATUS_SUCCESS);
    EXPECT_EQ(rawRequest(capture.get(), MessageType::AudioRead, encodeAudioRead(UINT32_MAX, 4)), STATUS_SUCCESS);
    const std::vector<FakeAudioLink::Call> calls = audio_.waits();
    ASSERT_EQ(calls.size(), 3u);
    // Equality, not an upper bound: a host that shortened the waits further, or to zero, would
    // make clients ask far more often.
    for (const FakeAudioLink::Call& call : calls) EXPECT_EQ(call.waitMs, kLongestWaitMs) << call.what;
}

// Cuts the connection at four points after an open. Whatever the host was doing then, it must
// close the engine's stream, because no close message will come.
TEST_F(AudioAcrossTheSocket, AClientThatGoesAwayHasItsStreamClosed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> after;  // sent after the open, before the client goes
    };
    const uint8_t frames[16] = {};
    // The message is built whole and then loses its last 6 bytes, so its header still announces
    // more payload than the host will receive.
    std::vector<uint8_t> halfAWrite = message(MessageType::AudioWrite, encodeAudioWrite(0, frames));
    halfAWrite.resize(halfAWrite.size() - 6);
    const Case cases[] = {
        {"right after the open", {}},
        {"after a start", message(MessageType::AudioStart)},
        {"after a write it did not wait for", message(MessageType::AudioWrite, encodeAudioWrite(0, frames))},
        {"in the middle of a write", halfAWrite},
    };
    size_t closed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd raw = connectTo(server_.socketPath());
        ASSERT_EQ(rawRequest(raw.get(), MessageType::AudioOpen, encodeAudioOpen(audio::Direction::Render, kStereo16)),
                  STATUS_SUCCESS);
        if (!c.after.empty()) {
            ASSERT_TRUE(sendRaw(raw.get(), c.after, kWaitMs));
        }
        raw.reset();  // exit, crash: the socket closes
        // The host notices the hang-up on its own threads. Only when it serves no connection any
        // more is the count of closed streams settled enough to compare.
        ASSERT_TRUE(servingExactly(server_, 0));
        // Streams closed in earlier cases stay counted, so the expected number goes up by one with
        // each case.
        EXPECT_EQ(audio_.closed(), ++closed);
    }
}

TEST_F(AudioAcrossTheSocket, StoppingTheHostClosesEveryStream) {
    uint64_t render = 0, capture = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, render, info), STATUS_SUCCESS);
    ASSERT_EQ(client_.open(audio::Direction::Capture, kStereo16, capture, info), STATUS_SUCCESS);
    // The check after this line does not poll, so stop() has to finish closing the streams before
    // it returns.
    server_.stop();
    EXPECT_EQ(audio_.closed(), 2u) << "closed in the engine before stop returns";
    uint32_t accepted = 0;
    const uint8_t frame[4] = {};
    EXPECT_EQ(client_.write(render, frame, accepted, 0), STATUS_DEVICE_NOT_CONNECTED);
    // With the host gone there is nobody to ask, yet the close succeeds: the client lets go of its
    // own entry, and callers can clean up as usual.
    EXPECT_EQ(client_.close(render), STATUS_SUCCESS) << "gone for the caller all the same";
    EXPECT_EQ(client_.close(capture), STATUS_SUCCESS);
    uint64_t again = 0;
    EXPECT_EQ(client_.open(audio::Direction::Render, kStereo16, again, info), STATUS_DEVICE_NOT_CONNECTED);
}

// Each case brings a raw connection into a given state, sends one message that does not belong
// there, and checks that the host ends that connection and closes what it held, while the client's
// stream keeps working.
TEST_F(AudioAcrossTheSocket, ABrokenOrOutOfOrderMessageEndsOnlyItsConnection) {
    uint64_t good = 0;
    audio::StreamInfo info;
    ASSERT_EQ(client_.open(audio::Direction::Render, kStereo16, good, info), STATUS_SUCCESS);

    // What the raw connection has opened before the bad message is sent. A connection carries
    // either one file or one stream, and which messages are in order depends on that.
    enum class Before { Nothing, File, Render, Capture };
    const uint8_t frame[4] = {};
    std::vector<uint8_t> badDirection = encodeAudioOpen(audio::Direction::Render, kStereo16);
    // The first byte of the encoded open is the direction, and 2 is neither render nor capture.
    badDirection[0] = 2;
    struct Case {
        const char* what;
        Before before;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"an audio open on a file", Before::File,
         message(MessageType::AudioOpen, encodeAudioOpen(audio::Direction::Render, kStereo16))},
        {"a write on a file", Before::File, message(MessageType::AudioWrite, encodeAudioWrite(0, frame))},
        {"a create on a stream", Before::Render, message(MessageType::Create, encodeCreate(kFilePath))},
        {"a device control on a stream", Before::Render,
         message(MessageType::DeviceControl, encodeDeviceControl(0x2F0003, frame, frame))},
        {"listing on a stream", Before::Capture, message(MessageType::ListInterfaces)},
        {"a file's close on a stream", Before::Render, message(MessageType::Close)},
        {"a second open", Before::Capture,
         message(MessageType::AudioOpen, encodeAudioOpen(audio::Direction::Capture, kStereo16))},
        {"a start before any open", Before::Nothing, message(MessageType::AudioStart)},
        {"a close before any open", Before::Nothing, message(MessageType::AudioClose)},
        {"a write on a capture stream", Before::Capture, message(MessageType::AudioWrite, encodeAudioWrite(0, frame))},
        {"a drain on a capture stream", Before::Capture, message(MessageType::AudioDrain, encodeAudioDrain(0))},
        {"a read on a render stream", Before::Render, message(MessageType::AudioRead, encodeAudioRead(0, 4))},
        {"an open of neither direction", Before::Nothing, message(MessageType::AudioOpen, badDirection)},
        {"an open cut short", Before::Nothing,
         message(MessageType::AudioOpen, std::vector<uint8_t>(badDirection.begin(), badDirection.end() - 1))},
        {"a read larger than a reply", Before::Capture,
         message(MessageType::AudioRead, encodeAudioRead(0, kMaxAudioBytes + 1))},
        {"a write larger than a message", Before::Render, message(MessageType::AudioWrite, {}, kMaxPayload)},
        {"counters with a payload", Before::Render, message(MessageType::AudioCounters, {1})},
        {"a reply sent as a request", Before::Render, message(MessageType::AudioWriteReply, {0, 0, 0, 0, 0, 0, 0, 0})},
        {"a write cut short", Before::Render, message(MessageType::AudioWrite, {0, 0, 0, 0}, 12)},
    };
    // Running totals over all cases, since the engine and the driver record every close so far. A
    // case that opened nothing must leave both unchanged.
    size_t streams = 0, files = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t dropped = server_.counters().dropped;
        Fd raw = connectTo(server_.socketPath());
        ASSERT_TRUE(raw);
        if (c.before == Before::File) {
            ASSERT_EQ(rawRequest(raw.get(), MessageType::Create, encodeCreate(kFilePath)), STATUS_SUCCESS);
            ++files;
        } else if (c.before != Before::Nothing) {
            const audio::Direction direction =
                c.before == Before::Render ? audio::Direction::Render : audio::Direction::Capture;
            ASSERT_EQ(rawRequest(raw.get(), MessageType::AudioOpen, encodeAudioOpen(direction, kStereo16)),
                      STATUS_SUCCESS);
            ++streams;
        }
        ASSERT_TRUE(sendRaw(raw.get(), c.bytes, kWaitMs));
        shutdown(raw.get(), SHUT_WR);  // so a message cut short is seen as such
        EXPECT_TRUE(hangsUp(raw.get())) << "the host ends the connection unanswered";
        // The one that remains is the connection of `good`; the raw one must be gone before the
        // counts below are read.
        ASSERT_TRUE(servingExactly(server_, 1));
        // Exactly one more: a bad message must be counted, and must not be counted twice.
        EXPECT_EQ(server_.counters().dropped, dropped + 1);
        EXPECT_EQ(audio_.closed(), streams) << "its stream, if any, closed in the engine";
        EXPECT_EQ(kernel_.closes.size(), files) << "its file, if any, closed in the driver";
        EXPECT_TRUE(kernel_.open.empty());
        audio::StreamCounters counters;
        EXPECT_EQ(client_.counters(good, counters), STATUS_SUCCESS) << "another stream carries on";
    }
    EXPECT_EQ(client_.close(good), STATUS_SUCCESS);
}

// A server built without an audio link must answer an open with a status of its own instead of
// hanging up, so that a client can tell a missing engine from a missing host.
TEST_F(AudioAcrossTheSocket, AHostWithoutAnEngineRefusesStreams) {
    velmo::testing::ScratchDir otherDir;
    Server fileOnly(kernel_);
    ServerOptions options = options_;
    // A directory of its own, because the fixture's server is already serving the one in options_.
    options.runtimeDir = otherDir.path() + "/run";
    std::string error;
    ASSERT_EQ(fileOnly.start(options, error), StartResult::Started) << error;
    HostAudioLink client(fileOnly.socketPath(), kWaitMs);
    uint64_t stream = 0;
    audio::StreamInfo info;
    EXPECT_EQ(client.open(audio::Direction::Render, kStereo16, stream, info), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(client.openStreams(), 0u);
}

TEST(AudioLinkOfTheProcess, IsTheInstalledOneElseTheHosts) {
    velmo::testing::ScratchDir empty;
    // Set before the process's own link is first asked for below. The directory is empty, so that
    // link cannot reach a host that happens to run on this machine.
    setenv("VELMO_RUNTIME_DIR", empty.path().c_str(), 1);
    FakeAudioLink fake;
    audio::installAudioLink(&fake);
    EXPECT_EQ(audio::audioLink(), &fake);
    // Uninstalls the fake, which is a local and must not stay installed beyond this test. From
    // here on audioLink() falls back to the link to the host.
    audio::installAudioLink(nullptr);
    audio::AudioLink* host = audio::audioLink();
    EXPECT_NE(host, &fake);
    uint64_t stream = 0;
    audio::StreamInfo info;
    EXPECT_EQ(host->open(audio::Direction::Render, kStereo16, stream, info), STATUS_DEVICE_NOT_CONNECTED)
        << "no host serves " << empty.path();
    // The environment belongs to the whole process, so tests that run later must not inherit the
    // scratch directory.
    unsetenv("VELMO_RUNTIME_DIR");
}

}  // namespace
}  // namespace ipc
