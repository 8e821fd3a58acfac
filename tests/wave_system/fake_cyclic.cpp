// The fake cyclic miniport, its streams, DMA channels and service groups; see
// fake_cyclic.h.
#include "tests/wave_system/fake_cyclic.h"

#include <cstring>

#include "platform/km/irql.h"

namespace wavetest {

namespace {

// Gives the text that SetState pushes into the log's events; a value outside the four states is
// logged as "?".
const char* stateName(KSSTATE state) {
    switch (state) {
        case KSSTATE_STOP: return "STOP";
        case KSSTATE_ACQUIRE: return "ACQUIRE";
        case KSSTATE_PAUSE: return "PAUSE";
        case KSSTATE_RUN: return "RUN";
    }
    return "?";
}

// Reference counting shared by the fakes; the last release is logged.
class Counted {
public:
    Counted(FakeLog& log, const char* name) : log_(log), name_(name) { ++log_.liveObjects; }
    // Virtual because release() deletes through a Counted pointer. A derived destructor's body
    // runs before this one, so a stream that drops the last references to its channel and group
    // logs "dma gone" and "group gone" ahead of "stream gone".
    virtual ~Counted() {
        log_.events.push_back(std::string(name_) + " gone");
        --log_.liveObjects;
    }
    ULONG addRef() { return ++references_; }
    ULONG release() {
        // Copied to a local because the member no longer exists once the object is deleted.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    FakeLog& log_;

private:
    const char* name_;
    ULONG references_ = 1;
};

class FakeGroup final : public IServiceGroup, public Counted {
public:
    explicit FakeGroup(FakeLog& log) : Counted(log, "group") {}
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    // With no member the request is dropped.
    void RequestService() override {
        if (member_) member_->RequestService();
    }
    // One slot only; the group holds its own reference on the sink until RemoveMember.
    NTSTATUS AddMember(PSERVICESINK sink) override {
        log_.events.push_back("AddMember");
        sink->AddRef();
        member_ = sink;
        return STATUS_SUCCESS;
    }
    void RemoveMember(PSERVICESINK sink) override {
        log_.events.push_back("RemoveMember");
        // The call is logged even for a sink that isn't the member, but nothing is released for
        // it.
        if (sink != member_) return;
        // The slot is emptied before the release, which may be the sink's last, so the group never
        // points at a destroyed sink.
        member_ = nullptr;
        sink->Release();
    }
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG) override {}
    void CancelDelayedService() override {}

private:
    PSERVICESINK member_ = nullptr;
};

class FakeDma final : public IDmaChannel, public Counted {
public:
    // Size 0 stands for a failed allocation: the vector is empty and SystemAddress() returns null.
    FakeDma(FakeLog& log, ULONG size) : Counted(log, "dma"), buffer(size) {}
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    NTSTATUS AllocateBuffer(ULONG, PHYSICAL_ADDRESS*) override { return STATUS_NOT_SUPPORTED; }
    void FreeBuffer() override {}
    // Every size reported is the vector's, fixed at construction; SetBufferSize changes nothing.
    ULONG TransferCount() override { return BufferSize(); }
    ULONG MaximumBufferSize() override { return BufferSize(); }
    ULONG AllocatedBufferSize() override { return BufferSize(); }
    ULONG BufferSize() override { return ULONG(buffer.size()); }
    void SetBufferSize(ULONG) override {}
    // data() of an empty vector need not be null, hence the explicit test.
    PVOID SystemAddress() override { return buffer.empty() ? nullptr : buffer.data(); }
    // The virtual address doubles as the physical one, both written through the pointer and
    // returned.
    PHYSICAL_ADDRESS PhysicalAddress(PHYSICAL_ADDRESS* address) override {
        address->QuadPart = LONGLONG(reinterpret_cast<uintptr_t>(SystemAddress()));
        return *address;
    }
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID destination, PVOID source, ULONG count) override { std::memcpy(destination, source, count); }
    void CopyFrom(PVOID destination, PVOID source, ULONG count) override { std::memcpy(destination, source, count); }

    std::vector<uint8_t> buffer;
};

}  // namespace

class FakeStream final : public IMiniportWaveCyclicStream, public Counted {
public:
    // The stream takes its own references on the channel and group, apart from the creation
    // references NewStream hands to its caller. The miniport is only a plain reference and must
    // outlive the stream.
    FakeStream(FakeMiniport& miniport, const FakeConfig& config, bool capture, ULONG frameBytes, FakeDma* dma,
               FakeGroup* group)
        : Counted(miniport.log, "stream"),
          miniport_(miniport),
          config_(config),
          capture_(capture),
          halfBytes_(config.halfFrames * frameBytes),
          dma_(dma),
          group_(group) {
        dma_->AddRef();
        group_->AddRef();
        // A lambda without captures converts to a plain function pointer, so the stream travels in
        // the context.
        tick_.routine = [](km::ClockEvent&, void* context) { static_cast<FakeStream*>(context)->tick(); };
        tick_.context = this;
    }
    ~FakeStream() override {
        // The event is a member of this object, so it has to leave the clock before its storage
        // goes.
        km::clock().cancel(tick_);
        miniport_.stream = nullptr;
        dma_->Release();
        group_->Release();
    }

    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    NTSTATUS SetFormat(const KSDATAFORMAT*) override { return STATUS_SUCCESS; }
    // Accepts the interval as asked. The framing is one half in bytes, plus the configured excess
    // that makes it disagree with the buffer.
    ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override {
        log_.events.push_back("SetNotificationFreq");
        *framingSize = halfBytes_ + config_.framingExtraBytes;
        return interval;
    }
    NTSTATUS SetState(KSSTATE state) override {
        log_.events.push_back(stateName(state));
        // Each RUN, also one after PAUSE, starts again from an even count, with the first service
        // a full period later. PAUSE and ACQUIRE keep the count, STOP clears it; it still decides
        // which half a service by hand touches.
        if (state == KSSTATE_RUN) {
            halves_ = 0;
            running_ = true;
            km::clock().schedule(tick_, km::clock().now() + config_.servicePeriod);
        } else {
            running_ = false;
            km::clock().cancel(tick_);
            if (state == KSSTATE_STOP) halves_ = 0;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPosition(PULONG position) override {
        // An override wins even while the stream isn't running, and is passed on without a range
        // check. Otherwise a stream that isn't running reports 0.
        if (override_)
            *position = *override_;
        else
            *position = running_ && halves_ % 2 == 1 ? halfBytes_ : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID buffer, ULONG count) override { std::memset(buffer, 0, count); }

    // As the real stream's buffer service: capture converts, then notifies;
    // playback notifies, then converts.
    void service() {
        // Picks the half the position is not in. With 256-byte halves and a count of 0, the
        // position is 0 and the service works at offset 256; then the count is 1, the position 256
        // and the next service works at offset 0.
        const ULONG half = halves_ % 2 == 0 ? 1 : 0;
        uint8_t* at = buffer() + size_t(half) * halfBytes_;
        if (capture_) {
            // Steps in 16-bit words whatever the format's width, and the bound keeps the last
            // write inside the half. Values wrap from 65535 to 0.
            for (ULONG i = 0; i + 1 < halfBytes_; i += 2) {
                const uint16_t value = uint16_t(miniport_.log.nextCaptureSample++);
                std::memcpy(at + i, &value, 2);
            }
            group_->RequestService();
        } else {
            // The sink gets its chance to fill the half before the bytes are copied out; the other
            // order would record the old contents.
            group_->RequestService();
            log_.converted.insert(log_.converted.end(), at, at + halfBytes_);
        }
        // Counted last, so a GetPosition call made during the notification still sees the position
        // from before this service.
        ++halves_;
    }

    void setOverride(std::optional<ULONG> position) { override_ = position; }
    uint8_t* buffer() { return static_cast<uint8_t*>(dma_->SystemAddress()); }
    ULONG halfBytes() const { return halfBytes_; }

private:
    void tick() {
        service();
        // Tested after the service, so a stream stopped during its own notification isn't
        // scheduled again.
        if (running_) km::clock().schedule(tick_, km::clock().now() + config_.servicePeriod);
    }

    FakeMiniport& miniport_;
    FakeConfig config_;
    bool capture_;
    ULONG halfBytes_;
    FakeDma* dma_;
    FakeGroup* group_;
    km::ClockEvent tick_;
    bool running_ = false;
    ULONG halves_ = 0;
    std::optional<ULONG> override_;
};

namespace {

// Stereo PCM, 16 to 32 bits, at the six rates: the pins' own range.
const KSDATARANGE_AUDIO kPcmRange = [] {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 192000;
    return range;
}();
const KSDATARANGE* const kRanges[] = {&kPcmRange.DataRange};

PCPIN_DESCRIPTOR pin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR descriptor{};
    descriptor.KsPinDescriptor.DataRangesCount = 1;
    descriptor.KsPinDescriptor.DataRanges = kRanges;
    descriptor.KsPinDescriptor.DataFlow = flow;
    descriptor.KsPinDescriptor.Communication = communication;
    descriptor.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return descriptor;
}

// The index is the pin id: 0 takes playback and 2 delivers capture, while 1 and 3 are the inner
// ends that no client connects to.
const PCPIN_DESCRIPTOR kPins[] = {
    pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
    pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
    pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK),
    pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE),
};

// The 4 has to match the number of entries in kPins.
const PCFILTER_DESCRIPTOR kFilter = {0, nullptr, 4, kPins, 0, nullptr, 0, nullptr, 0, nullptr};

}  // namespace

// Hands out the pointer without counting, as the miniport's AddRef and Release are constant; its
// lifetime is its owner's affair.
LONG FakeMiniport::QueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveCyclic) {
        *object = static_cast<IMiniportWaveCyclic*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS FakeMiniport::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    *outFilterDescriptor = &kFilter;
    return STATUS_SUCCESS;
}

NTSTATUS FakeMiniport::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID,
                                             PULONG resultantFormatLength) {
    // Only the length is reported, and only on success; no format is written.
    if (config_.intersection == STATUS_SUCCESS) *resultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    return config_.intersection;
}

NTSTATUS FakeMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* outStream, PUNKNOWN, POOL_TYPE, ULONG pinId,
                                 BOOLEAN capture, const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel,
                                 PSERVICEGROUP* serviceGroup) {
    *outStream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    // Recorded before the configured failure is returned, so a refused call can be inspected too.
    // The three outputs are already null by then.
    openedPin = pinId;
    openedCapture = capture != 0;
    if (dataFormat->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE copy;
        std::memcpy(&copy, dataFormat, sizeof copy);
        openedFormat = copy;
    }
    if (!NT_SUCCESS(config_.newStream)) return config_.newStream;
    // An extensible format begins with the same WAVEFORMATEX, so nBlockAlign reads correctly for
    // both.
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(dataFormat);
    const ULONG frameBytes = wave->WaveFormatEx.nBlockAlign;
    // Two halves: 64 frames of 8 bytes give 2 * 64 * 8 = 1024 bytes.
    auto* dma = new FakeDma(log, config_.withoutBuffer ? 0 : 2 * config_.halfFrames * frameBytes);
    auto* group = new FakeGroup(log);
    // The caller gets one reference on each of the three objects; channel and group then stand at
    // two, the second being the stream's. The miniport's own pointer is uncounted and is cleared
    // by the stream's destructor.
    stream = new FakeStream(*this, config_, capture != 0, frameBytes, dma, group);
    *outStream = stream;
    *dmaChannel = dma;
    *serviceGroup = group;
    return STATUS_SUCCESS;
}

// Like the helpers below, needs a live stream: the pointer is used without a test.
void setPosition(FakeMiniport& miniport, std::optional<ULONG> position) { miniport.stream->setOverride(position); }

void serviceOnce(FakeMiniport& miniport) {
    // Holds the raised level until the function returns, so the sink is notified under it. The
    // service bypasses tick(), so it neither needs a running stream nor moves the scheduled one.
    km::AtDispatchLevel dispatch;
    miniport.stream->service();
}

// Null when the miniport was configured without a buffer, while halfBytesOf still gives the
// nominal half.
uint8_t* bufferOf(FakeMiniport& miniport) { return miniport.stream->buffer(); }
ULONG halfBytesOf(FakeMiniport& miniport) { return miniport.stream->halfBytes(); }

}  // namespace wavetest
