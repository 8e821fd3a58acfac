// MIDI streams across the host's socket: a Server carrying them to a
// scripted MidiLink, with a HostMidiLink in front of it and raw connections
// that misbehave on purpose.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ipc/host_midi_link.h"
#include "platform/ipc/server.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/ipc/raw_requests.h"
#include "tests/ipc/midi_pieces.h"
#include "tests/support/fake_kernel_link.h"
#include "tests/support/scratch_dir.h"

namespace ipc {
namespace {

using testing::connectTo;
using testing::hangsUp;
using testing::kWaitMs;
using testing::message;
using testing::piece;
using testing::rawRequest;
using testing::samePieces;
using testing::servingExactly;

constexpr int kMessageTimeoutMs = 1000;
// What the host must cut a client's wait down to: TheHostCapsTheWaitsClientsAsk asks for
// UINT32_MAX and expects the link to be handed 500.
constexpr uint32_t kLongestWaitMs = 500;
constexpr uint32_t kEventBytes = 512;
// The scripted host clock runs this far ahead of the steady clock.
constexpr uint64_t kHostAheadUs = 1000000000;

uint64_t steadyUs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A MidiLink that keeps what it is asked and answers as scripted. Server workers call it.
class ScriptedMidiLink final : public midi::MidiLink {
public:
    // What the link remembers of one open. The entry outlives close, which only sets the flag, so
    // a test can still read the bytes and times of a stream that has ended.
    struct Stream {
        uint32_t port = 0;
        midi::Direction direction = midi::Direction::Render;
        std::vector<uint8_t> sent;
        std::vector<uint64_t> sendTimes;  // one for each call
        std::deque<midi::Received> incoming;
        bool closed = false;
    };

    std::vector<midi::PortInfo> portList = {{0, "MIDI 1", true, true}};
    NTSTATUS openStatus = STATUS_SUCCESS;
    // Every send takes at most this much, then times out short (0: all of it).
    uint32_t takeAtMost = 0;
    midi::Counters scriptedCounters;

    NTSTATUS ports(std::vector<midi::PortInfo>& out, uint64_t& now) override {
        out = portList;
        now = nowUs();
        return STATUS_SUCCESS;
    }
    // 1000 seconds ahead of the steady clock, so a client that returned its own time unadjusted
    // would be wrong by far more than the one second the ports test allows.
    uint64_t nowUs() override { return steadyUs() + kHostAheadUs; }
    NTSTATUS open(uint32_t port, midi::Direction direction, uint64_t& stream, uint32_t& maxSendBytes) override {
        std::lock_guard guard(lock_);
        if (!NT_SUCCESS(openStatus)) return openStatus;
        // Ids start at 1 and are not reused, so the map keeps its streams in the order they were
        // opened and begin() is the first one.
        stream = next_++;
        streams_[stream] = {port, direction, {}, {}, {}, false};
        maxSendBytes = kEventBytes;
        return STATUS_SUCCESS;
    }
    // Keeps the accepted front part of the bytes and reports a short take as a timeout. With
    // takeAtMost at 100, a caller that offers 450 bytes and comes back each time with the rest
    // gets 100 four times with STATUS_TIMEOUT, then the last 50 with STATUS_SUCCESS.
    NTSTATUS send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                  uint32_t waitMs) override {
        std::lock_guard guard(lock_);
        waits_.emplace_back("send", waitMs);
        Stream& s = streams_.at(stream);
        accepted = takeAtMost ? std::min<uint32_t>(takeAtMost, uint32_t(bytes.size())) : uint32_t(bytes.size());
        s.sent.insert(s.sent.end(), bytes.begin(), bytes.begin() + accepted);
        s.sendTimes.push_back(timeUs);
        return accepted == bytes.size() ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    NTSTATUS drain(uint64_t, uint32_t waitMs) override {
        std::lock_guard guard(lock_);
        waits_.emplace_back("drain", waitMs);
        return STATUS_SUCCESS;
    }
    // Never really waits: it hands over what is queued, up to the size of out, and an empty queue
    // is a timeout straight away. The wait it was asked for is only recorded, which keeps the
    // tests quick.
    NTSTATUS receive(uint64_t stream, std::span<midi::Received> out, uint32_t& got, uint32_t waitMs) override {
        std::lock_guard guard(lock_);
        waits_.emplace_back("receive", waitMs);
        Stream& s = streams_.at(stream);
        got = 0;
        while (got < out.size() && !s.incoming.empty()) {
            out[got++] = s.incoming.front();
            s.incoming.pop_front();
        }
        return got ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    NTSTATUS counters(uint64_t, midi::Counters& out) override {
        std::lock_guard guard(lock_);
        out = scriptedCounters;
        return STATUS_SUCCESS;
    }
    NTSTATUS close(uint64_t stream) override {
        std::lock_guard guard(lock_);
        streams_.at(stream).closed = true;
        return STATUS_SUCCESS;
    }

    // Takes the link's own id, as found through streams(), and not the handle the client's open
    // returned.
    void arrive(uint64_t stream, const midi::Received& piece) {
        std::lock_guard guard(lock_);
        streams_.at(stream).incoming.push_back(piece);
    }
    // A copy made under the lock, so a test can walk it while server workers go on using the link.
    std::map<uint64_t, Stream> streams() const {
        std::lock_guard guard(lock_);
        return streams_;
    }
    size_t closed() const {
        std::lock_guard guard(lock_);
        size_t n = 0;
        for (const auto& [id, s] : streams_) n += s.closed;
        return n;
    }
    std::vector<std::pair<std::string, uint32_t>> waits() const {
        std::lock_guard guard(lock_);
        return waits_;
    }

private:
    // Mutable because the const readers lock it too: tests read on their own thread while workers
    // write.
    mutable std::mutex lock_;
    std::map<uint64_t, Stream> streams_;
    std::vector<std::pair<std::string, uint32_t>> waits_;
    uint64_t next_ = 1;
};

// Each test gets a started server with the scripted link behind it and a client in front. Members
// are destroyed in reverse order, so the client goes first, then the server, and only then the
// links and the directory the server was given.
class MidiAcrossTheSocket : public ::testing::Test {
protected:
    void SetUp() override {
        options_.runtimeDir = dir_.path() + "/run";
        options_.messageTimeoutMs = kMessageTimeoutMs;
        std::string error;
        ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
    }

    velmo::testing::ScratchDir dir_;
    velmo::testing::FakeKernelLink kernel_;
    ScriptedMidiLink midi_;
    Server server_{kernel_, nullptr, nullptr, &midi_};
    ServerOptions options_;
    // Built before SetUp has started the server, so the path is worked out from the directory
    // rather than asked of the server. It must match the runtimeDir that SetUp sets.
    HostMidiLink client_{socketPathIn(dir_.path() + "/run"), kWaitMs};
};

TEST_F(MidiAcrossTheSocket, PortsComeWithTheHostsClockAndTheClientKeepsToIt) {
    midi_.portList = {{0, "MIDI 1", true, true}, {3, "in", false, true}};
    std::vector<midi::PortInfo> ports;
    uint64_t now = 0;
    ASSERT_EQ(client_.ports(ports, now), STATUS_SUCCESS);
    EXPECT_EQ(ports, midi_.portList);
    // Off by no more than the exchange took, never by the hosts' different epochs.
    const int64_t off = int64_t(client_.nowUs()) - int64_t(midi_.nowUs());
    EXPECT_LT(std::abs(off), 1000000) << "the client's clock is " << off << " us from the host's";
    EXPECT_GT(now, kHostAheadUs);
    ASSERT_TRUE(servingExactly(server_, 0)) << "a list is a short connection";
}

TEST_F(MidiAcrossTheSocket, ARenderStreamsBytesArriveIntactAndInOrder) {
    uint64_t stream = 0;
    uint32_t most = 0;
    ASSERT_EQ(client_.open(0, midi::Direction::Render, stream, most), STATUS_SUCCESS);
    EXPECT_NE(stream, 0u);
    EXPECT_EQ(most, kEventBytes);

    // More than one message carries: it goes as several, in order, all at its time.
    std::vector<uint8_t> dump(2 * kMaxMidiSendBytes + 100);
    // Counts 0x00 to 0x7E and starts over, so no byte inside has the top bit set and only the
    // first and last, set below, are status bytes.
    for (size_t i = 0; i < dump.size(); ++i) dump[i] = uint8_t(i % 0x7F);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    uint32_t accepted = 0;
    ASSERT_EQ(client_.send(stream, 12345678, dump, accepted, kWaitMs), STATUS_SUCCESS);
    EXPECT_EQ(accepted, dump.size());
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    ASSERT_EQ(client_.send(stream, 0, note, accepted, kWaitMs), STATUS_SUCCESS);
    ASSERT_EQ(client_.drain(stream, kWaitMs), STATUS_SUCCESS);
    // Six different values, so two counters exchanged on the way would be noticed.
    midi_.scriptedCounters = {1, 2, 3, 4, 5, 6};
    midi::Counters counters;
    ASSERT_EQ(client_.counters(stream, counters), STATUS_SUCCESS);
    EXPECT_EQ(counters, midi_.scriptedCounters);
    ASSERT_EQ(client_.close(stream), STATUS_SUCCESS);
    ASSERT_TRUE(servingExactly(server_, 0)) << "the host hangs up after the close";

    const auto streams = midi_.streams();
    ASSERT_EQ(streams.size(), 1u);
    const ScriptedMidiLink::Stream& served = streams.begin()->second;
    EXPECT_EQ(served.direction, midi::Direction::Render);
    EXPECT_TRUE(served.closed);
    std::vector<uint8_t> expected = dump;
    expected.insert(expected.end(), std::begin(note), std::end(note));
    EXPECT_EQ(served.sent, expected);
    // The dump is two full messages and 100 bytes, so three sends reach the link with its time,
    // and the note is the fourth with time 0. Exactly four entries also show that the host passes
    // each message on in one call when the link takes it whole.
    EXPECT_EQ(served.sendTimes, (std::vector<uint64_t>{12345678, 12345678, 12345678, 0}));
}

TEST_F(MidiAcrossTheSocket, ASendThePortTakesInPartsIsFinishedNotRepeated) {
    midi_.takeAtMost = 100;
    uint64_t stream = 0;
    uint32_t most = 0;
    ASSERT_EQ(client_.open(0, midi::Direction::Render, stream, most), STATUS_SUCCESS);
    std::vector<uint8_t> sysex(450, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    uint32_t accepted = 0;
    ASSERT_EQ(client_.send(stream, 7, sysex, accepted, 100), STATUS_SUCCESS);
    EXPECT_EQ(accepted, sysex.size());
    EXPECT_EQ(midi_.streams().begin()->second.sent, sysex) << "each byte once, in order";
}

TEST_F(MidiAcrossTheSocket, CapturedPiecesComeBackInOrderWithTheirTimes) {
    uint64_t stream = 0;
    uint32_t most = 0;
    ASSERT_EQ(client_.open(0, midi::Direction::Capture, stream, most), STATUS_SUCCESS);
    const uint64_t served = midi_.streams().begin()->first;
    // A system exclusive message split in two with a one-byte piece, 0xF8, between its halves. The
    // pieces must stay apart and keep this order; joining the halves would lose the time of the
    // second.
    const std::vector<midi::Received> arriving = {piece(10, {0xF0, 0x01, 0x02}), piece(11, {0xF8}),
                                                  piece(12, {0x03, 0xF7}), piece(13, {0x90, 0x3C, 0x64})};
    for (const midi::Received& p : arriving) midi_.arrive(served, p);
    // Room for three while four are waiting, so the first receive returns 10, 11 and 12 and the
    // second returns 13.
    std::vector<midi::Received> got(3);
    uint32_t count = 0;
    ASSERT_EQ(client_.receive(stream, got, count, kWaitMs), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u) << "no more than asked for";
    std::vector<midi::Received> all(got.begin(), got.begin() + count);
    ASSERT_EQ(client_.receive(stream, got, count, kWaitMs), STATUS_SUCCESS);
    // Only count entries are fresh. After the second receive that is one; the other two places may
    // still hold pieces from the first.
    all.insert(all.end(), got.begin(), got.begin() + count);
    EXPECT_TRUE(samePieces(all, arriving));
    // The queue is empty now. count was 1 from the call before, so reading 0 shows that a timeout
    // resets it.
    EXPECT_EQ(client_.receive(stream, got, count, 0), STATUS_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(client_.close(stream), STATUS_SUCCESS);
}

TEST_F(MidiAcrossTheSocket, TheClientRefusesWhatAStreamDoesNotTakeAndTheHostPassesOnRefusals) {
    uint64_t render = 0, capture = 0;
    uint32_t most = 0;
    ASSERT_EQ(client_.open(0, midi::Direction::Render, render, most), STATUS_SUCCESS);
    ASSERT_EQ(client_.open(0, midi::Direction::Capture, capture, most), STATUS_SUCCESS);
    EXPECT_EQ(most, kEventBytes);
    std::vector<midi::Received> pieces(4);
    uint32_t count = 0, accepted = 0;
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    // Each stream goes one way: receive needs a capture stream, send and drain a render stream.
    // The wrong kind gives STATUS_INVALID_DEVICE_REQUEST, an unknown handle STATUS_INVALID_HANDLE.
    EXPECT_EQ(client_.receive(render, pieces, count, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.send(capture, 0, note, accepted, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.drain(capture, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_.send(99, 0, note, accepted, 0), STATUS_INVALID_HANDLE);

    // Set only after the two good opens. The scripted open looks at this status and not at the
    // port number, so port 5 is refused because of it alone.
    midi_.openStatus = STATUS_NO_SUCH_DEVICE;
    uint64_t refused = 0;
    EXPECT_EQ(client_.open(5, midi::Direction::Render, refused, most), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(refused, 0u);
    // most still held 512 from the opens above, so the client has to clear it when an open fails.
    EXPECT_EQ(most, 0u);
    EXPECT_EQ(client_.openStreams(), 2u);
}

TEST_F(MidiAcrossTheSocket, TheHostCapsTheWaitsClientsAsk) {
    // One connection carries one stream, so render and capture need one each. The requests are
    // written raw so that UINT32_MAX arrives at the host just as it stands.
    Fd render = connectTo(server_.socketPath());
    Fd capture = connectTo(server_.socketPath());
    ASSERT_EQ(rawRequest(render.get(), MessageType::MidiOpen, encodeMidiOpen(0, midi::Direction::Render)),
              STATUS_SUCCESS);
    ASSERT_EQ(rawRequest(capture.get(), MessageType::MidiOpen, encodeMidiOpen(0, midi::Direction::Capture)),
              STATUS_SUCCESS);
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    EXPECT_EQ(rawRequest(render.get(), MessageType::MidiSend, encodeMidiSend(UINT32_MAX, 0, note)), STATUS_SUCCESS);
    EXPECT_EQ(rawRequest(render.get(), MessageType::MidiDrain, encodeMidiDrain(UINT32_MAX)), STATUS_SUCCESS);
    EXPECT_EQ(rawRequest(capture.get(), MessageType::MidiReceive, encodeMidiReceive(UINT32_MAX, 4)), STATUS_TIMEOUT);
    const auto waits = midi_.waits();
    ASSERT_EQ(waits.size(), 3u);
    for (const auto& [what, waitMs] : waits) EXPECT_EQ(waitMs, kLongestWaitMs) << what;
}

TEST_F(MidiAcrossTheSocket, AClientThatGoesAwayOrAStoppingHostClosesItsStreams) {
    for (const midi::Direction direction : {midi::Direction::Render, midi::Direction::Capture}) {
        Fd raw = connectTo(server_.socketPath());
        ASSERT_EQ(rawRequest(raw.get(), MessageType::MidiOpen, encodeMidiOpen(0, direction)), STATUS_SUCCESS);
        raw.reset();  // exit, crash: the socket closes
        // The host notices the closed socket in its own time, so the count of closed streams below
        // is only right once no connection is being served.
        ASSERT_TRUE(servingExactly(server_, 0));
    }
    EXPECT_EQ(midi_.closed(), 2u);

    uint64_t render = 0, capture = 0;
    uint32_t most = 0;
    ASSERT_EQ(client_.open(0, midi::Direction::Render, render, most), STATUS_SUCCESS);
    ASSERT_EQ(client_.open(0, midi::Direction::Capture, capture, most), STATUS_SUCCESS);
    server_.stop();
    // Two from the raw connections and two from the client's streams. No wait comes before this
    // check, as stop itself must have closed them.
    EXPECT_EQ(midi_.closed(), 4u) << "closed before stop returns";
    uint32_t accepted = 0;
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    EXPECT_EQ(client_.send(render, 0, note, accepted, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(client_.close(render), STATUS_SUCCESS) << "gone for the caller all the same";
    EXPECT_EQ(client_.close(capture), STATUS_SUCCESS);
    std::vector<midi::PortInfo> ports;
    uint64_t now = 0;
    EXPECT_EQ(client_.ports(ports, now), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(MidiAcrossTheSocket, ABrokenOrOutOfOrderMessageEndsOnlyItsConnection) {
    uint64_t good = 0;
    uint32_t most = 0;
    // Stays open through all the cases. It is the one connection still served after each bad one
    // has gone, and its counters request shows that the host carries on.
    ASSERT_EQ(client_.open(0, midi::Direction::Render, good, most), STATUS_SUCCESS);

    enum class Before { Nothing, Render, Capture };
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    std::vector<uint8_t> badDirection = encodeMidiOpen(0, midi::Direction::Render);
    // The port fills the first four bytes, so this is the direction's; 7 is neither of the two.
    badDirection[4] = 7;
    struct Case {
        const char* what;
        Before before;
        std::vector<uint8_t> bytes;
    };
    // Every message here breaks the exchange: either its type does not fit the state named by
    // before, or its contents are wrong. In the two cut-short cases the last argument to message
    // is larger than the bytes given, 8 against 4 and 15 against 6, so the host is left expecting
    // more.
    const Case cases[] = {
        {"a send before any open", Before::Nothing, message(MessageType::MidiSend, encodeMidiSend(0, 0, note))},
        {"a receive before any open", Before::Nothing, message(MessageType::MidiReceive, encodeMidiReceive(0, 4))},
        {"a close before any open", Before::Nothing, message(MessageType::MidiClose)},
        {"an open of neither direction", Before::Nothing, message(MessageType::MidiOpen, badDirection)},
        {"an open cut short", Before::Nothing, message(MessageType::MidiOpen, {0, 0, 0, 0}, 8)},
        {"a second open", Before::Render, message(MessageType::MidiOpen, encodeMidiOpen(0, midi::Direction::Render))},
        {"a port list on a stream", Before::Capture, message(MessageType::MidiPorts)},
        {"a send on a capture stream", Before::Capture, message(MessageType::MidiSend, encodeMidiSend(0, 0, note))},
        {"a drain on a capture stream", Before::Capture, message(MessageType::MidiDrain, encodeMidiDrain(0))},
        {"a receive on a render stream", Before::Render, message(MessageType::MidiReceive, encodeMidiReceive(0, 4))},
        {"a receive of more than a reply carries", Before::Capture,
         message(MessageType::MidiReceive, encodeMidiReceive(0, kMaxMidiPieces + 1))},
        {"audio on a MIDI stream", Before::Render, message(MessageType::AudioDrain, encodeAudioDrain(0))},
        {"a file's request on a MIDI stream", Before::Render, message(MessageType::Close)},
        {"a reply sent as a request", Before::Render, message(MessageType::MidiSendReply, {0, 0, 0, 0, 0, 0, 0, 0})},
        {"a send cut short", Before::Render, message(MessageType::MidiSend, {0, 0, 0, 0, 0, 0}, 15)},
    };
    // Streams opened for the cases so far. Each must be closed by the end of its round, so this is
    // also what closed() should return; the good stream is left out as it stays open.
    size_t streams = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t dropped = server_.counters().dropped;
        Fd raw = connectTo(server_.socketPath());
        ASSERT_TRUE(raw);
        if (c.before != Before::Nothing) {
            const midi::Direction direction =
                c.before == Before::Render ? midi::Direction::Render : midi::Direction::Capture;
            ASSERT_EQ(rawRequest(raw.get(), MessageType::MidiOpen, encodeMidiOpen(0, direction)), STATUS_SUCCESS);
            ++streams;
        }
        ASSERT_TRUE(sendRaw(raw.get(), c.bytes, kWaitMs));
        shutdown(raw.get(), SHUT_WR);  // so a message cut short is seen as such
        EXPECT_TRUE(hangsUp(raw.get())) << "the host ends the connection unanswered";
        ASSERT_TRUE(servingExactly(server_, 1));
        EXPECT_EQ(server_.counters().dropped, dropped + 1);
        EXPECT_EQ(midi_.closed(), streams) << "its stream, if any, closed";
        midi::Counters counters;
        EXPECT_EQ(client_.counters(good, counters), STATUS_SUCCESS) << "another stream carries on";
    }
    EXPECT_EQ(client_.close(good), STATUS_SUCCESS);
}

TEST_F(MidiAcrossTheSocket, AHostWithoutMidiRefusesListsAndOpens) {
    velmo::testing::ScratchDir otherDir;
    // Built without a MIDI link, unlike the fixture's server, which is running at the same time;
    // hence the separate directory for its socket.
    Server fileOnly(kernel_);
    ServerOptions options = options_;
    options.runtimeDir = otherDir.path() + "/run";
    std::string error;
    ASSERT_EQ(fileOnly.start(options, error), StartResult::Started) << error;
    HostMidiLink client(fileOnly.socketPath(), kWaitMs);
    std::vector<midi::PortInfo> ports;
    uint64_t now = 0, stream = 0;
    uint32_t most = 0;
    // Not STATUS_DEVICE_NOT_CONNECTED: the host is there and answers, it just has no MIDI to
    // offer.
    EXPECT_EQ(client.ports(ports, now), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(client.open(0, midi::Direction::Capture, stream, most), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(client.openStreams(), 0u);
}

}  // namespace
}  // namespace ipc
