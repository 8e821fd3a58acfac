// The wave miniport's operations: binding to the adapter and the port, the
// description, the choice between the two intersections, and stream
// creation with its one-stream-per-pin rule.
//
// Passive level. NewStream holds the miniport's mutex from the slot check to
// the slot's occupation, so two opens of one pin cannot both pass the check;
// a stream's destruction takes the same mutex to vacate its slot (the mutex
// is recursive, so a stream released inside NewStream does too).
#include "driver/wave/miniport_wave.h"

#include "driver/wave/miniport_wave_stream.h"
#include "driver/wave/wave_formats.h"

namespace velmo {

NTSTATUS MiniportWave::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC port) {
    if (!port) return STATUS_INVALID_PARAMETER;
    if (adapter()) return STATUS_INVALID_DEVICE_STATE;  // bound once
    limits_ = wave::kFormatLimits;
    for (MiniportWaveStream*& slot : streams_) slot = nullptr;
    notificationInterval_ = 0;
    KeInitializeMutex(&mutex_, 1);
    // Nothing is kept when the adapter refuses: the port is not held yet.
    const NTSTATUS status = takeAdapter(unknownAdapter);
    if (!NT_SUCCESS(status)) return status;
    port_ = port;
    descriptor_ = &wave::FilterDescriptor();
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
    *outFilterDescriptor = descriptor_ ? descriptor_ : &wave::FilterDescriptor();
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange,
                                             const KSDATARANGE* matchingDataRange, ULONG outputBufferLength,
                                             PVOID resultantFormat, PULONG resultantFormatLength) {
    IAdapterCommon* common = adapter();
    if (!common) return STATUS_INVALID_DEVICE_STATE;
    if (!common->IsVistaOrLater())
        return wave::IntersectPcmLegacy(*common, dataRange, matchingDataRange, outputBufferLength, resultantFormat,
                                        resultantFormatLength);
    KSDATAFORMAT client{};
    if (!wave::ReadHeader(dataRange, &client)) return STATUS_INVALID_PARAMETER;
    if (client.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return STATUS_NO_MATCH;
    return wave::IntersectPcm(*common, pinId, dataRange, matchingDataRange, outputBufferLength, resultantFormat,
                              resultantFormatLength);
}

NTSTATUS MiniportWave::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                                 const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) {
    if (!stream || !dmaChannel || !serviceGroup) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    IAdapterCommon* common = adapter();
    if (!common) return STATUS_INVALID_DEVICE_STATE;

    if (common->IsDfuOnly()) return STATUS_UNSUCCESSFUL;
    if (pin != wave::kPinPlayback && pin != wave::kPinCapture) return STATUS_INVALID_PARAMETER;
    // The pin decides the direction; a capture flag that says otherwise is a malformed request.
    if ((capture != FALSE) != (pin == wave::kPinCapture)) return STATUS_INVALID_PARAMETER;

    km::MutexGuard guard(mutex_);
    if (streams_[wave::slotOfPin(pin)]) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = wave::ValidateFormat(*common, limits_, dataFormat);
    if (!NT_SUCCESS(status)) return status;

    // On failure Create has released what it made; nothing is handed out.
    MiniportWaveStream* created = nullptr;
    PSERVICEGROUP group = nullptr;
    status = MiniportWaveStream::Create(&created, this, pin, capture, dataFormat, &group);
    if (!NT_SUCCESS(status)) return status;
    // One reference each for the caller; the creation reference goes.
    *stream = created->streamInterface();
    (*stream)->AddRef();
    *dmaChannel = created->dmaChannelInterface();
    (*dmaChannel)->AddRef();
    *serviceGroup = group;
    created->Release();
    return STATUS_SUCCESS;
}

void MiniportWave::occupySlot(ULONG slot, MiniportWaveStream* stream) {
    if (slot >= wave::kStreamSlots) return;
    km::MutexGuard guard(mutex_);
    streams_[slot] = stream;
}

void MiniportWave::vacateSlot(ULONG slot, MiniportWaveStream* stream) {
    if (slot >= wave::kStreamSlots) return;
    km::MutexGuard guard(mutex_);
    if (streams_[slot] == stream) streams_[slot] = nullptr;
}

ULONG MiniportWave::rateOfOtherStream(ULONG slot) {
    if (slot >= wave::kStreamSlots) return 0;
    km::MutexGuard guard(mutex_);
    const MiniportWaveStream* other = streams_[wave::kStreamSlots - 1 - slot];
    return other ? other->rate() : 0;
}

NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportWave::create<MiniportWave>(unknown);
}

}  // namespace velmo
