// The two-way translation between MIDI bytes and USB-MIDI event packets; see
// midi_translation.h. Any level up to DISPATCH_LEVEL, under the caller's lock.
#include "driver/midi/midi_translation.h"

#include <cstring>

namespace velmo {

namespace {

constexpr UCHAR kCinSysExStart = 0x4;     // SysEx starts or continues, 3 bytes
constexpr UCHAR kCinSysExEnd1 = 0x5;      // also a single-byte system common message
constexpr UCHAR kCinTwoByteCommon = 0x2;  // 0xF1, 0xF3
constexpr UCHAR kCinThreeByteCommon = 0x3;
constexpr UCHAR kCinSingleByte = 0xF;  // real time

UCHAR header(ULONG cable, UCHAR cin) { return UCHAR(((cable & 0xF) << 4) | (cin & 0xF)); }

bool isRealTime(UCHAR b) { return b >= 0xF8; }

// A packet that is not kept in the state: queued at once or not at all, so a
// refusal leaves nothing behind and the byte is simply presented again.
bool queueNow(MidiPacketQueue& queue, UCHAR h, UCHAR b1, UCHAR b2, UCHAR b3) {
    const UCHAR packet[4] = {h, b1, b2, b3};
    return queue.QueuePacket(MidiPacketWord(packet));
}

// Queues whichever packet is complete. False when the queue refused it (it
// stays pending).
bool queuePending(MidiParserState& s, MidiPacketQueue& queue) {
    if (s.channelReady) {
        if (!queue.QueuePacket(MidiPacketWord(s.channelPacket))) return false;
        s.channelCount = 2;  // running status: status and header stay
        s.channelReady = 0;
    } else if (s.systemReady) {
        if (!queue.QueuePacket(MidiPacketWord(s.systemPacket))) return false;
        // Inside an exclusive message the next three bytes continue it under CIN 4.
        s.systemCount = s.inExclusive ? 1 : 2;
        s.systemReady = 0;
    }
    return true;
}

// A status byte other than real time or 0xF7 ends an open exclusive message:
// the bytes collected since the last packet go out as its end. False when
// the queue refused (nothing changed).
bool endExclusiveForStatus(MidiParserState& s, ULONG cable, MidiPacketQueue& queue) {
    if (!s.inExclusive) return true;
    const ULONG collected = s.systemCount > 1 ? s.systemCount - 1 : 0;
    if (collected > 0) {
        const UCHAR b1 = s.systemPacket[1];
        const UCHAR b2 = collected > 1 ? s.systemPacket[2] : 0;
        const UCHAR b3 = collected > 2 ? s.systemPacket[3] : 0;
        if (!queueNow(queue, header(cable, UCHAR(kCinSysExEnd1 + collected - 1)), b1, b2, b3)) return false;
    }
    s.inExclusive = 0;
    s.inSystem = 0;
    s.systemCount = 2;
    return true;
}

void channelStatus(MidiParserState& s, ULONG cable, UCHAR b) {
    s.channelPacket[0] = header(cable, UCHAR(b >> 4));
    s.channelPacket[1] = b;
    s.channelPacket[2] = 0;
    s.channelPacket[3] = 0;
    s.inSystem = 0;
    s.inExclusive = 0;
    s.channelCount = 2;
    const UCHAR kind = b >> 4;
    s.channelLength = (kind == 0xC || kind == 0xD) ? 3 : 4;
}

void systemStatus(MidiParserState& s, ULONG cable, UCHAR b) {
    if (b == 0xF7) {
        if (!s.inExclusive || s.systemCount < 1 || s.systemCount > 3) {
            // No exclusive message open: the byte alone, at position 1.
            s.systemCount = 1;
        }
        s.systemPacket[s.systemCount++] = b;
        s.systemPacket[0] = header(cable, UCHAR(s.systemCount + 3));
        for (ULONG i = s.systemCount; i < 4; ++i) s.systemPacket[i] = 0;
        s.inSystem = 0;
        s.inExclusive = 0;
        s.systemReady = 1;
        return;
    }
    s.inSystem = 1;
    s.inExclusive = 0;
    UCHAR cin = 0;
    switch (b) {
        case 0xF0:
            cin = kCinSysExStart;
            s.systemLength = 4;
            s.inExclusive = 1;
            break;
        case 0xF1:
        case 0xF3:
            cin = kCinTwoByteCommon;
            s.systemLength = 3;
            break;
        case 0xF2:
            cin = kCinThreeByteCommon;
            s.systemLength = 4;
            break;
        default:  // 0xF4, 0xF5 (undefined) and 0xF6 (tune request): one byte
            cin = kCinSysExEnd1;
            s.systemLength = 2;
            s.inSystem = 0;
            s.systemReady = 1;
            break;
    }
    s.systemPacket[0] = header(cable, cin);
    s.systemPacket[1] = b;
    s.systemPacket[2] = 0;
    s.systemPacket[3] = 0;
    s.systemCount = 2;
}

void dataByte(MidiParserState& s, UCHAR b) {
    if (s.inSystem) {
        if (s.systemCount >= 1 && s.systemCount < 4) s.systemPacket[s.systemCount++] = b;
        if (s.systemCount >= s.systemLength) {
            s.systemReady = 1;
            if (!s.inExclusive) s.inSystem = 0;
        }
        return;
    }
    // A data byte with no channel status since the last reset is dropped.
    if (s.channelCount < 2 || s.channelCount >= 4) return;
    s.channelPacket[s.channelCount++] = b;
    if (s.channelCount >= s.channelLength) s.channelReady = 1;
}

}  // namespace

ULONG MidiPacketWord(const UCHAR (&packet)[4]) {
    ULONG word = 0;
    std::memcpy(&word, packet, sizeof word);
    return word;
}

void MidiPacketBytes(ULONG word, UCHAR (&packet)[4]) { std::memcpy(packet, &word, sizeof word); }

void ResetParser(MidiParserState& state) { state = MidiParserState{}; }

bool TranslateToPackets(MidiParserState& s, ULONG cable, const UCHAR* bytes, ULONG count, MidiPacketQueue& queue,
                        ULONG& consumed) {
    consumed = 0;
    if (!bytes || count == 0) return false;
    ULONG i = 0;
    if (s.channelReady || s.systemReady) {
        // The first byte is the one whose packet was refused last time: it
        // has been read already, only its packet is still to go.
        if (!queuePending(s, queue)) return true;
        i = 1;
    }
    for (; i < count; ++i) {
        const UCHAR b = bytes[i];
        if (isRealTime(b)) {
            if (!queueNow(queue, header(cable, kCinSingleByte), b, 0, 0)) break;
            continue;
        }
        if (b >= 0x80 && b != 0xF7 && !endExclusiveForStatus(s, cable, queue)) break;
        if (b < 0x80)
            dataByte(s, b);
        else if (b < 0xF0)
            channelStatus(s, cable, b);
        else
            systemStatus(s, cable, b);
        if (!queuePending(s, queue)) break;
    }
    consumed = i;
    return true;
}

bool PacketToBytes(const ULONG* packet, UCHAR* bytes, ULONG capacity, ULONG& length) {
    length = 0;
    if (!packet || !bytes || capacity == 0) return false;
    UCHAR p[4];
    MidiPacketBytes(*packet, p);
    const ULONG n = kMidiCinLength[p[0] & 0xF];
    if (n > capacity) return false;
    for (ULONG k = 0; k < n; ++k) bytes[k] = p[1 + k];
    length = n;
    return true;
}

}  // namespace velmo
