// A small cyclic wave miniport that behaves like a real one, for the port
// side's tests: a filter with a playback pin 0 and a capture pin 2, streams
// with a two-half buffer, their own DMA channel and service group. A running
// stream services itself on the manual clock once per half's duration, as
// the device's completions would: playback notifies and then "converts" the
// half it is at into `converted`, capture writes the next frames of a ramp
// into its half and then notifies. The position follows the real stream: one
// half after an odd number of services, 0 after an even one.
//
// What the port did is kept in `log` (states, membership, final releases) for
// the lifecycle's order, which is the contract with a miniport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/clock.h"
#include "platform/portcls/portcls.h"

namespace wavetest {

struct FakeConfig {
    ULONG halfFrames = 64;                   // per half of the stream's buffer
    NTSTATUS intersection = STATUS_SUCCESS;  // STATUS_NOT_IMPLEMENTED leaves it to the port
    NTSTATUS newStream = STATUS_SUCCESS;
    bool withoutBuffer = false;   // the stream's buffer allocation failed
    ULONG framingExtraBytes = 0;  // a framing that disagrees with the buffer
    km::Nanoseconds servicePeriod = km::kMillisecond;
};

struct FakeLog {
    std::vector<std::string> events;
    std::vector<uint8_t> converted;  // playback: every half the stream took, in order
    uint32_t nextCaptureSample = 1;  // capture: the ramp's next 16-bit sample value
    int liveObjects = 0;
};

class FakeStream;

class FakeMiniport final : public IMiniportWaveCyclic {
public:
    explicit FakeMiniport(FakeConfig config) : config_(config) {}

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) override;

    FakeLog log;
    // What the last NewStream was given.
    std::optional<KSDATAFORMAT_WAVEFORMATEXTENSIBLE> openedFormat;
    ULONG openedPin = ~0u;
    bool openedCapture = false;
    // The stream alive now, if any.
    FakeStream* stream = nullptr;

private:
    FakeConfig config_;
};

// Drives the live stream by hand: the position its next service will report
// (null: the real stream's rule) and one service now, at DISPATCH_LEVEL.
void setPosition(FakeMiniport& miniport, std::optional<ULONG> position);
void serviceOnce(FakeMiniport& miniport);
// The stream's buffer as the port sees it.
uint8_t* bufferOf(FakeMiniport& miniport);
ULONG halfBytesOf(FakeMiniport& miniport);

}  // namespace wavetest
