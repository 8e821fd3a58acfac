// The MIDI miniport: the "Midi" filter over the device's bulk MIDI pipes, one
// cable of them. Output streams turn the system's events into USB-MIDI
// packets for the adapter's send queue; packets the adapter receives for this
// cable are queued on every open capture stream and the port is told to
// collect them.
//
// Contexts: Init, NewStream, GetDescription and the property handlers run at
// passive level; Service, DispatchMidiIn and TranslateOutput at DISPATCH_LEVEL.
// Locks: the parser lock serialises the translation of all output streams
// (they share one parser state); the capture lock guards the list of capture
// streams between their open and close and the walk of DispatchMidiIn. Both
// are taken alone or under a stream's lock, never the other way round.
// Nothing here allocates after NewStream, and nothing at DISPATCH_LEVEL waits.
#pragma once

#include <atomic>

#include "driver/adapter/adapter_common.h"
#include "driver/midi/midi_translation.h"
#include "platform/km/pool.h"
#include "platform/km/spin_lock.h"
#include "platform/portcls/portcls.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportMidi = com::guid("{B4C90AE1-5791-11D0-86F9-00A0C911B544}");

// The filter's pins.
inline constexpr ULONG kMidiPinLegacyOut = 0;
inline constexpr ULONG kMidiPinDirectMusicOut = 1;
inline constexpr ULONG kMidiPinBridgeToDevice = 2;
inline constexpr ULONG kMidiPinBridgeFromDevice = 3;
inline constexpr ULONG kMidiPinCapture = 4;
inline constexpr ULONG kMidiPinCount = 5;

class MidiStream;

class MiniportMidi final : public IMiniportDMus, public IMusicTechnology, public IMidiInClient, public km::PoolObject {
public:
    MiniportMidi();

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTDMUS port,
                  PSERVICEGROUP* serviceGroup) override;
    void Service() override;
    NTSTATUS NewStream(PMXF* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin, DMUS_STREAM_TYPE streamType,
                       const KSDATAFORMAT* dataFormat, PSERVICEGROUP* serviceGroup, PAllocatorMXF allocator,
                       PMASTERCLOCK masterClock, ULONGLONG* schedulePreFetch) override;

    NTSTATUS SetTechnology(const GUID* technology) override;

    // A packet of this miniport's cable, from the adapter. DISPATCH_LEVEL.
    void DispatchMidiIn(ULONG packet) override;

    // For the streams ------------------------------------------------------------------
    IAdapterCommon* adapter() const { return adapter_; }
    ULONG cable() const { return cable_; }
    bool initialised() const { return initialised_ != 0; }
    REFERENCE_TIME captureTime() const { return captureTime_.load(std::memory_order_relaxed); }
    // The master clock of the latest stream; null before the first.
    PMASTERCLOCK masterClock() const { return masterClock_.load(); }
    void setMasterClock(PMASTERCLOCK clock) { masterClock_.store(clock); }
    // Translates output bytes under the parser lock into the adapter's send
    // queue; see TranslateToPackets. DISPATCH_LEVEL or below.
    bool TranslateOutput(const UCHAR* bytes, ULONG count, ULONG& consumed);
    void ResetOutputParser();
    // A stream that registered: counts and the capture list.
    void StreamOpened(MidiStream& stream);
    void StreamClosed(MidiStream& stream);

private:
    ~MiniportMidi();

    // The adapter's send queue as the translation sees it.
    class SendQueue final : public MidiPacketQueue {
    public:
        explicit SendQueue(MiniportMidi& owner) : owner_(owner) {}
        bool QueuePacket(ULONG word) override;

    private:
        MiniportMidi& owner_;
    };

    LONG references_ = 1;
    PPORTDMUS port_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    std::atomic<PMASTERCLOCK> masterClock_{nullptr};  // not referenced: the port's, outlives the streams
    std::atomic<REFERENCE_TIME> captureTime_{0};
    LONG outputStreams_ = 0;
    LONG captureStreams_ = 0;
    GUID technology_ = KSMUSIC_TECHNOLOGY_PORT;
    UCHAR initialised_ = 0;
    bool registered_ = false;
    ULONG cable_ = 0;
    MidiParserState parser_{};
    KSPIN_LOCK parserLock_;
    SendQueue sendQueue_;
    KSPIN_LOCK captureLock_;
    MidiStream* captureHead_ = nullptr;  // the capture streams, through their links
    IAdapterCommon* adapter_ = nullptr;
};

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// The synthesizer nodes' property handler (both nodes).
NTSTATUS SynthPropertyHandler(PPCPROPERTY_REQUEST request);

// The filter description, the same for every instance; its MIDI and
// DirectMusic ranges carry the technology of the latest Init.
PPCFILTER_DESCRIPTOR MidiFilterDescription();
void SetMidiRangeTechnology(const GUID& technology);

}  // namespace velmo
