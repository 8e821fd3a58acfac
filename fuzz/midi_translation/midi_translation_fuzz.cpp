// Fuzzes the translation of MIDI output bytes into USB-MIDI packets against a
// send queue that refuses at random. Input: a cable byte, a refusal byte (the
// queue refuses the packets whose number, mod 8, has its bit set), a byte of
// call sizes, then the MIDI bytes. Every call is retried from its first
// unconsumed byte, as the miniport retries.
//
// What must hold: each call consumes at most what it was given and a call
// the queue took everything from consumes all of it; every packet carries
// the cable and a CIN the translation makes, zeros past its bytes, and
// converts back; every real-time byte goes out exactly once; no status byte
// of system messages comes out that did not go in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/midi/midi_translation.h"

namespace {

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check(bool holds, const char* what) {
    if (!holds) failed(what);
}

class RefusingQueue final : public velmo::MidiPacketQueue {
public:
    explicit RefusingQueue(uint8_t pattern) : pattern_(pattern) {}
    bool QueuePacket(ULONG word) override {
        const bool refuse = (pattern_ >> (offered_++ % 8)) & 1;
        // A queue that always refuses would never let the translation on.
        if (refuse && refusedInARow_ < 3) {
            ++refusedInARow_;
            refusedNow = true;
            return false;
        }
        refusedInARow_ = 0;
        last = word;
        taken = true;
        return true;
    }
    ULONG last = 0;
    bool taken = false;
    bool refusedNow = false;

private:
    uint8_t pattern_;
    uint32_t offered_ = 0;
    uint32_t refusedInARow_ = 0;
};

struct Counts {
    uint32_t statusIn[256] = {};
    uint32_t statusOut[256] = {};
};

void checkPacket(ULONG word, ULONG cable, Counts& counts) {
    UCHAR p[4];
    velmo::MidiPacketBytes(word, p);
    check((p[0] >> 4) == cable, "a packet of another cable");
    const UCHAR cin = p[0] & 0xF;
    check(cin >= 0x2, "a reserved code index");
    const ULONG length = velmo::kMidiCinLength[cin];
    for (ULONG k = 1 + length; k < 4; ++k) check(p[k] == 0, "bytes past the packet's length are not zero");
    UCHAR bytes[4];
    ULONG got = 0;
    check(velmo::PacketToBytes(&word, bytes, 4, got) && got == length, "a packet that does not convert back");
    for (ULONG k = 0; k < got; ++k)
        if (bytes[k] >= 0x80) ++counts.statusOut[bytes[k]];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const ULONG cable = data[0] & 0x1;
    RefusingQueue queue(data[1]);
    const uint8_t sizes = data[2];
    const UCHAR* bytes = data + 3;
    const size_t count = size - 3;

    Counts counts;
    for (size_t k = 0; k < count; ++k)
        if (bytes[k] >= 0x80) ++counts.statusIn[bytes[k]];

    velmo::MidiParserState state;
    velmo::ResetParser(state);
    size_t at = 0;
    uint32_t call = 0;
    uint32_t stalled = 0;
    while (at < count) {
        const size_t want = 1 + ((sizes >> (call++ % 4) * 2) & 3) * 5;
        const ULONG n = ULONG(want < count - at ? want : count - at);
        queue.refusedNow = false;
        ULONG consumed = 0;
        queue.taken = false;
        const ULONGLONG before = at;
        // Each packet taken is checked as it went out.
        struct Checking final : velmo::MidiPacketQueue {
            RefusingQueue& inner;
            ULONG cable;
            Counts& counts;
            Checking(RefusingQueue& q, ULONG c, Counts& k) : inner(q), cable(c), counts(k) {}
            bool QueuePacket(ULONG word) override {
                if (!inner.QueuePacket(word)) return false;
                checkPacket(word, cable, counts);
                return true;
            }
        } checking(queue, cable, counts);
        check(velmo::TranslateToPackets(state, cable, bytes + at, n, checking, consumed), "a call refused");
        check(consumed <= n, "consumed more than given");
        if (!queue.refusedNow) check(consumed == n, "a call with nothing refused left bytes");
        at += consumed;
        stalled = at == before ? stalled + 1 : 0;
        check(stalled < 8, "no progress while the queue takes packets");
    }
    for (int b = 0xF8; b <= 0xFF; ++b)
        check(counts.statusIn[b] == counts.statusOut[b], "a real-time byte lost or doubled");
    // Channel statuses repeat under running status; system statuses go out at most once each.
    for (int b = 0xF0; b < 0xF8; ++b)
        check(counts.statusOut[b] <= counts.statusIn[b], "a status byte came from nowhere");
    // Zero bytes: refused as a call.
    ULONG consumed = 1;
    check(!velmo::TranslateToPackets(state, cable, bytes, 0, queue, consumed) && consumed == 0, "an empty call taken");
    return 0;
}
