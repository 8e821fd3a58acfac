// The wave miniport: the "Wave" filter the audio stack sees, a cyclic-buffer
// wave miniport with one playback pin and one capture pin for stereo PCM at
// the device's six rates. It describes the filter (wave_description.h),
// answers data-range intersections and checks formats (wave_formats.h), and
// creates the streams (miniport_wave_stream.h), at most one per pin. It owns
// no audio path: its streams exchange their halves with the adapter.
//
// Lifetime: created at device start by the creation function, bound by the
// cyclic wave port's Init (which hands it the adapter's unknown and the port
// itself), released by the port at device stop. The port holds the miniport
// for its whole life, so the miniport keeps the port as a plain pointer: a
// counted one would be a cycle that the port's release at device stop never
// breaks. Each stream holds the port with a reference of its own instead, so
// the port a stream notifies never goes before the stream.
//
// Contexts: passive level, serialised per filter by the port. The stream slots
// are written only by NewStream and by stream destruction, both under the
// miniport's mutex (never at dispatch level). port() and adapter() may be read
// at any level.
#pragma once

#include "driver/common/miniport_object.h"
#include "driver/wave/wave_description.h"
#include "platform/km/dispatcher.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportWave = com::guid("{B4C90A2A-5791-11D0-86F9-00A0C911B544}");

class MiniportWaveStream;

class MiniportWave final : public MiniportObject<IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    // Pins 0 (playback) and 2 (capture) only, with the capture flag that
    // matches the pin. The pool type is not examined: streams live in
    // non-paged memory, because the engine reaches them at dispatch level. An
    // outer unknown is not used (streams are never aggregated, as the
    // miniports are not).
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) override;

    // For the streams. The port bound at Init (not counted; see above).
    PPORTWAVECYCLIC port() const { return port_; }
    void setNotificationInterval(ULONG milliseconds) { notificationInterval_ = milliseconds; }
    ULONG notificationInterval() const { return notificationInterval_; }
    // A stream takes its slot at the end of its creation and gives it back
    // when it is destroyed; a slot another stream holds is left alone.
    void occupySlot(ULONG slot, MiniportWaveStream* stream);
    void vacateSlot(ULONG slot, MiniportWaveStream* stream);
    // The rate of the stream in the other slot, 0 when there is none. Both
    // directions run on the device's one clock.
    ULONG rateOfOtherStream(ULONG slot);

private:
    ~MiniportWave() override = default;

    MiniportWaveStream* streams_[wave::kStreamSlots] = {};  // not counted
    PPORTWAVECYCLIC port_ = nullptr;                        // not counted
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
    ULONG notificationInterval_ = 0;  // milliseconds, as the streams set it
    KMUTEX mutex_;
    wave::FormatLimits limits_ = {};
};

// Creation function handed to InstallSubdevice; the class id, outer unknown
// and pool type are not examined.
NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace velmo
