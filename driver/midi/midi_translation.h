// MIDI 1.0 byte streams to USB-MIDI 1.0 event packets and back.
//
// A packet is 4 bytes: the cable number in the high nibble of byte 0 and the
// Code Index Number (CIN) in its low nibble, then up to three MIDI bytes. It
// travels as one 32-bit word whose bytes lie in that order in memory.
//
// TranslateToPackets keeps running status, a partly filled channel or system
// packet and an open system-exclusive message in MidiParserState across
// calls. Callers serialise the calls of one state (the miniport holds a lock
// around each); PacketToBytes keeps no state. Both run at any level up to
// DISPATCH_LEVEL, never allocate and never wait.
//
// Departures from a plain packet-by-packet reading, as MIDI 1.0 wants them:
// a real-time byte (0xF8-0xFF) may come anywhere, inside a system-exclusive or
// system-common message too; it goes out at once as its own packet and what
// it interrupted carries on intact. A status byte other than real time or
// 0xF7 inside a system-exclusive message ends that message: the bytes it had
// collected but not yet sent go out first as a "SysEx ends" packet (CIN 5, 6
// or 7, without an invented 0xF7), so the receiver's byte stream is exactly
// the sender's. An 0xF7 with no exclusive message open goes out alone as
// 05 F7 00 00.
#pragma once

#include "platform/com/types.h"

namespace velmo {

struct MidiParserState {
    UCHAR channelPacket[4];  // header (cable << 4 | CIN), status, data 1, data 2
    UCHAR systemPacket[4];   // header, then up to 3 MIDI bytes
    UCHAR channelReady;      // the channel packet is complete and waits to be queued
    UCHAR systemReady;       // the system packet is complete and waits to be queued
    UCHAR inSystem;          // data bytes belong to the system packet
    UCHAR inExclusive;       // a system-exclusive message is being collected
    ULONG channelCount;      // next byte index in the channel packet
    ULONG systemCount;       // next byte index in the system packet
    ULONG channelLength;     // index at which the channel packet is complete (3 or 4)
    ULONG systemLength;      // index at which the system packet is complete (2, 3 or 4)
};

// Where finished packets go: the device's send queue. Called with the
// parser's caller's locks held, at up to DISPATCH_LEVEL; must not wait.
class MidiPacketQueue {
public:
    // False when the queue cannot take the packet now; nothing was taken.
    virtual bool QueuePacket(ULONG word) = 0;

protected:
    ~MidiPacketQueue() = default;
};

// Packet words: byte 0 of the packet is the word's first byte in memory.
ULONG MidiPacketWord(const UCHAR (&packet)[4]);
void MidiPacketBytes(ULONG word, UCHAR (&packet)[4]);

// The MIDI bytes each CIN carries, indexed by the CIN (USB-MIDI 1.0, table 4-1).
inline constexpr UCHAR kMidiCinLength[16] = {3, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// Zeroes the state: no running status, no partial packet, no open exclusive message.
void ResetParser(MidiParserState& state);

// Translates `count` bytes for `cable` (0-15). False, with nothing consumed,
// for a null buffer or a count of 0. Otherwise true and `consumed` bytes
// were taken: fewer than `count` when the queue refused a packet. The first
// byte not consumed must be presented again first on the next call; the
// packet it completed is still pending and is queued then, without that byte
// being read twice.
bool TranslateToPackets(MidiParserState& state, ULONG cable, const UCHAR* bytes, ULONG count, MidiPacketQueue& queue,
                        ULONG& consumed);

// Writes the MIDI bytes of one packet to `bytes`. False for a null packet, a
// null output, a capacity of 0, or a capacity below the packet's length
// (nothing written then); otherwise true with their number in `length`.
// The cable nibble is not looked at.
bool PacketToBytes(const ULONG* packet, UCHAR* bytes, ULONG capacity, ULONG& length);

}  // namespace velmo
