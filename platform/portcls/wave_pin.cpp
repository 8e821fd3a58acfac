// A cyclic wave pin's open, states and close, the client's calls, and the
// half copied at each notification; see wave_pin.h.
#include "platform/portcls/wave_pin.h"

#include "platform/km/rtl.h"
#include "platform/km/bounded_wait.h"

namespace pc {

namespace {

constexpr ULONG kPinTag = km::tag("PcWp");
constexpr ULONG kQueueTag = km::tag("PcWq");
// The queue holds at least this many halves and this much time: enough for
// a client woken once per half to keep the stream fed.
constexpr ULONG kQueueHalves = 4;
constexpr ULONG kQueueMilliseconds = 200;

ULONG ceilDiv(ULONGLONG a, ULONGLONG b) { return ULONG((a + b - 1) / b); }

ULONG queueFramesFor(ULONG periodFrames, ULONG rate) {
    const ULONG byHalves = periodFrames * kQueueHalves;
    const ULONG byTime = ceilDiv(ULONGLONG(rate) * kQueueMilliseconds, 1000);
    return byHalves > byTime ? byHalves : byTime;
}

// The next state on the way from `from` to `to`: streams pass through every
// state between.
KSSTATE stepToward(KSSTATE from, KSSTATE to) { return KSSTATE(to > from ? from + 1 : from - 1); }

}  // namespace

// Open and close ----------------------------------------------------------------------

WavePin::WavePin(bool capture, const PcmFormat& format)
    : capture_(capture), format_(format), dataFormat_(streamFormatFor(format)) {
    KeInitializeEvent(&serviced_, SynchronizationEvent, FALSE);
}

WavePin::~WavePin() = default;

NTSTATUS WavePin::open(IMiniport& miniport, ULONG pin, bool capture, const PcmFormat& format, WavePin** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (!isRepresentable(format)) return STATUS_INVALID_PARAMETER;

    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!NT_SUCCESS(miniport.GetDescription(&filter)) || !filter) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = intersectWithPin(miniport, *filter, pin, clientRangeFor(format));
    if (!NT_SUCCESS(status)) return status;

    PMINIPORTWAVECYCLIC cyclic = nullptr;
    if (!NT_SUCCESS(miniport.QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&cyclic))))
        return STATUS_NO_SUCH_DEVICE;
    auto* self = new (NonPagedPool, kPinTag) WavePin(capture, format);
    if (!self) {
        cyclic->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = self->connect(*cyclic, pin);
    cyclic->Release();
    if (!NT_SUCCESS(status)) {
        self->disconnect();
        self->Release();
        return status;
    }
    *out = self;
    return STATUS_SUCCESS;
}

NTSTATUS WavePin::connect(IMiniportWaveCyclic& miniport, ULONG pin) {
    NTSTATUS status = miniport.NewStream(&stream_, nullptr, NonPagedPool, pin, capture_ ? TRUE : FALSE,
                                         &dataFormat_.DataFormat, &dma_, &group_);
    if (!NT_SUCCESS(status)) {
        // The miniport promises null outputs on failure; whatever it left is not ours to release.
        stream_ = nullptr;
        dma_ = nullptr;
        group_ = nullptr;
        return status;
    }
    if (!stream_ || !dma_ || !group_) return STATUS_UNSUCCESSFUL;
    status = group_->AddMember(this);
    if (!NT_SUCCESS(status)) return status;
    joined_ = true;
    status = takeBuffer();
    if (!NT_SUCCESS(status)) return status;
    status = ring_.allocate(queueFramesFor(periodFrames_, format_.rate), format_.frameBytes(), kQueueTag);
    if (!NT_SUCCESS(status)) return status;
    return moveTo(KSSTATE_PAUSE);
}

// The stream's buffer and the framing: one half of it per notification.
NTSTATUS WavePin::takeBuffer() {
    const ULONG frameBytes = format_.frameBytes();
    const ULONG size = dma_->BufferSize();
    buffer_ = static_cast<UCHAR*>(dma_->SystemAddress());
    // A stream whose buffer allocation failed is left without one.
    if (!buffer_ || size < 2 * frameBytes) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG halfFrames = size / 2 / frameBytes;
    ULONG interval = ceilDiv(ULONGLONG(halfFrames) * 1000, format_.rate);
    if (interval == 0) interval = 1;
    ULONG framing = 0;
    stream_->SetNotificationFreq(interval, &framing);
    // The copy relies on whole frames in two halves that lie inside the buffer.
    if (framing == 0 || framing % frameBytes != 0 || framing > size / 2) return STATUS_UNSUCCESSFUL;
    halfBytes_ = framing;
    periodFrames_ = framing / frameBytes;
    return STATUS_SUCCESS;
}

void WavePin::disconnect() {
    running_.store(false);
    if (stream_) moveTo(KSSTATE_STOP);
    // Once RemoveMember returns no service is running or will run.
    if (joined_) group_->RemoveMember(this);
    joined_ = false;
    if (stream_) stream_->Release();
    if (dma_) dma_->Release();
    if (group_) group_->Release();
    stream_ = nullptr;
    dma_ = nullptr;
    group_ = nullptr;
    buffer_ = nullptr;
    ring_.release();
}

void WavePin::close() {
    disconnect();
    Release();
}

NTSTATUS WavePin::moveTo(KSSTATE target) {
    while (state_ != target) {
        const KSSTATE next = stepToward(state_, target);
        const NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        state_ = next;
    }
    return STATUS_SUCCESS;
}

LONG WavePin::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IServiceSink) {
        *object = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG WavePin::Release() {
    const LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

// The client's calls, passive level ----------------------------------------------------

NTSTATUS WavePin::start() {
    if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
    if (state_ == KSSTATE_RUN) return STATUS_SUCCESS;
    // The stream's first service converts half 1: what was written plays first.
    if (!capture_) fillHalf(1, 0);
    running_.store(true);
    const NTSTATUS status = moveTo(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) running_.store(false);
    return status;
}

NTSTATUS WavePin::write(const UCHAR* data, ULONG bytes, ULONG& accepted, ULONG timeoutMs, WaitFor waitFor) {
    accepted = 0;
    if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
    if (bytes == 0) return STATUS_SUCCESS;
    const ULONG frameBytes = format_.frameBytes();
    if (!data || bytes < frameBytes) return STATUS_INVALID_PARAMETER;
    const ULONG frames = bytes / frameBytes;
    const ULONG least = leastFrames(frames, waitFor);
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    wakeAt(least);
    for (;;) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        // Only this side puts, so the room seen is there for the put.
        if (ring_.writable() >= least) break;
        const NTSTATUS status = waitForService(deadline);
        // Waiting for the whole, the deadline takes what fits.
        if (status == STATUS_TIMEOUT && least > 1 && ring_.writable() != 0) break;
        if (status != STATUS_SUCCESS) return status;
    }
    const ULONG put = ring_.put(data, frames);
    writtenFrames_ += put;
    accepted = put * frameBytes;
    return STATUS_SUCCESS;
}

NTSTATUS WavePin::read(UCHAR* data, ULONG bytes, ULONG& got, ULONG timeoutMs, WaitFor waitFor) {
    got = 0;
    if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
    if (bytes == 0) return STATUS_SUCCESS;
    const ULONG frameBytes = format_.frameBytes();
    if (!data || bytes < frameBytes) return STATUS_INVALID_PARAMETER;
    const ULONG frames = bytes / frameBytes;
    const ULONG least = leastFrames(frames, waitFor);
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    wakeAt(least);
    for (;;) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        // Only this side takes, so the frames seen are there for the take.
        if (ring_.readable() >= least) break;
        const NTSTATUS status = waitForService(deadline);
        if (status == STATUS_TIMEOUT && least > 1 && ring_.readable() != 0) break;
        if (status != STATUS_SUCCESS) return status;
    }
    got = ring_.take(data, frames) * frameBytes;
    return STATUS_SUCCESS;
}

NTSTATUS WavePin::drain(ULONG timeoutMs) {
    if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    wakeAt(0);  // the periods after the last take count
    for (;;) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        if (drained()) return STATUS_SUCCESS;
        const NTSTATUS status = waitForService(deadline);
        if (status != STATUS_SUCCESS) return status;
    }
}

bool WavePin::drained() const {
    if (writtenFrames_ == 0) return true;  // nothing was ever in flight
    // The service stores lastTake_ before it takes, so a queue seen empty
    // comes with the service that emptied it.
    if (ring_.readable() != 0) return false;
    return periods_.load() >= lastTake_.load() + 2;
}

WavePinCounters WavePin::counters() const {
    WavePinCounters counters;
    counters.frames = frames_.load();
    counters.gapFrames = gapFrames_.load();
    counters.queuedFrames = ring_.readable();
    counters.periods = ULONG(periods_.load());
    return counters;
}

void WavePin::fail(NTSTATUS status) {
    NTSTATUS expected = STATUS_SUCCESS;
    failure_.compare_exchange_strong(expected, status);
    KeSetEvent(&serviced_, IO_NO_INCREMENT, FALSE);
}

ULONG WavePin::leastFrames(ULONG frames, WaitFor waitFor) const {
    if (waitFor == WaitFor::FirstFrame) return 1;
    // Half the queue: a capture queue that fills while its client sleeps loses frames.
    const ULONG half = ring_.capacity() / 2;
    return frames < half ? frames : (half > 0 ? half : 1);
}

void WavePin::wakeAt(ULONG frames) {
    wakeAt_.store(frames, std::memory_order_relaxed);
    // Pairs with the service's fence: it sees this threshold, or the caller
    // sees what the service queued or took.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

NTSTATUS WavePin::waitForService(km::Nanoseconds deadline) {
    const NTSTATUS status = km::waitForEventUntil(serviced_, deadline);
    if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
    return status;
}

// The data path, DISPATCH_LEVEL --------------------------------------------------------

void WavePin::RequestService() {
    if (!running_.load() || !buffer_) return;
    ULONG position = 0;
    stream_->GetPosition(&position);
    const ULONG k = position >= halfBytes_ ? 1 : 0;
    const ULONGLONG service = periods_.load(std::memory_order_relaxed) + 1;
    if (capture_)
        queueHalf(1 - k);
    else
        fillHalf(k, service);
    periods_.store(service);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const ULONG wanted = wakeAt_.load(std::memory_order_relaxed);
    if (wanted <= 1 || (capture_ ? ring_.readable() : ring_.writable()) >= wanted)
        KeSetEvent(&serviced_, IO_NO_INCREMENT, FALSE);
}

void WavePin::fillHalf(ULONG half, ULONGLONG service) {
    UCHAR* target = buffer_ + SIZE_T(half) * halfBytes_;
    if (ring_.readable() != 0) lastTake_.store(service);
    const ULONG taken = ring_.take(target, periodFrames_);
    if (taken < periodFrames_) {
        const ULONG frameBytes = format_.frameBytes();
        RtlZeroMemory(target + SIZE_T(taken) * frameBytes, SIZE_T(periodFrames_ - taken) * frameBytes);
        gapFrames_.fetch_add(periodFrames_ - taken, std::memory_order_relaxed);
    }
    frames_.fetch_add(taken, std::memory_order_relaxed);
}

void WavePin::queueHalf(ULONG half) {
    const UCHAR* source = buffer_ + SIZE_T(half) * halfBytes_;
    const ULONG queued = ring_.put(source, periodFrames_);
    frames_.fetch_add(queued, std::memory_order_relaxed);
    if (queued < periodFrames_) gapFrames_.fetch_add(periodFrames_ - queued, std::memory_order_relaxed);
}

}  // namespace pc
