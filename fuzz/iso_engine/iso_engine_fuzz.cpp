// Fuzz target: the isochronous engine against a broken device and bus. The
// simulated device answers the control requests (descriptors, the rate, the
// interface selections) through the real bus; a filter below UsbKovu keeps
// every isochronous transfer itself and completes them, one per direction per
// millisecond on the manual clock, as the fuzz bytes say: request and URB
// statuses, capture packet lengths of any size (part frames, more than a
// packet holds), packet counts and transfer lengths the bus rewrote, and
// submissions refused on the spot. Once the bytes run out the transfers
// complete cleanly for a while, then the engine is stopped and destroyed.
//
// What must hold, whatever the bytes: the driver reads and writes only inside
// its buffers (the adapter's halves are allocations of their own, so the
// sanitizer sees any stray byte), every playback URB it hands over is whole
// frames laid back to back inside its buffer, the capture halves are handed
// over strictly in turn, a direction that was never told the device is gone
// still has its three transfers going, the stop returns, and afterwards the
// pool and the I/O manager hold what they held before.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "common/rates.h"
#include "device/simulated_device.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_memory.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/clock.h"
#include "platform/km/io.h"
#include "platform/km/irql.h"
#include "platform/km/pool.h"
#include "platform/usb/bus.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "iso_engine_fuzz: %s\n", what);
    std::abort();
}

// Where the bytes read back go, so that the reads are not optimised away.
std::atomic<unsigned> readBack{0};

class Bytes {
public:
    explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
    bool empty() const { return at_ >= data_.size(); }
    uint8_t next() { return empty() ? 0 : data_[at_++]; }

private:
    std::span<const uint8_t> data_;
    size_t at_ = 0;
};

// The adapter's side: real device halves, each an allocation of its own
// exactly one half long.
class Halves final : public UsbStreamClient {
public:
    Halves(ULONG rate, ULONG frames) : rate_(rate), frames_(frames) {
        for (auto& direction : halves_)
            for (auto& half : direction) half.assign(size_t(frames) * 8, 0);
    }
    ULONG GetCurrentRate() override { return rate_; }
    ULONG GetBufferFrames() override { return frames_; }
    PVOID GetDeviceBuffer(ULONG direction, ULONG half) override {
        if (direction > 1 || half > 1) fail("a device half out of range was asked for");
        return halves_[direction][half].data();
    }
    void FillPlaybackBuffer(ULONG half) override {
        std::memset(halves_[0][half].data(), int(++fills_), halves_[0][half].size());
    }
    void ProcessCaptureBuffer(ULONG half) override {
        if (captures_ > 0 && half == lastCapture_) fail("a capture half was handed over twice in a row");
        lastCapture_ = half;
        ++captures_;
        // Reads it all, as the adapter's copies do.
        unsigned sum = 0;
        for (uint8_t b : halves_[1][half]) sum += b;
        readBack.fetch_add(sum, std::memory_order_relaxed);
    }
    uint64_t captures() const { return captures_; }

private:
    ULONG rate_;
    ULONG frames_;
    std::vector<uint8_t> halves_[2][2];
    uint8_t fills_ = 0;
    ULONG lastCapture_ = 0;
    uint64_t captures_ = 0;
};

constexpr NTSTATUS kRequestStatuses[] = {
    STATUS_SUCCESS,    STATUS_SUCCESS,           STATUS_SUCCESS,   STATUS_DEVICE_DATA_ERROR,
    STATUS_IO_TIMEOUT, STATUS_INVALID_PARAMETER, STATUS_CANCELLED, STATUS_UNSUCCESSFUL,
};
constexpr USBD_STATUS kUrbStatuses[] = {USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_CRC, USBD_STATUS_BUFFER_OVERRUN,
                                        USBD_STATUS_DEV_NOT_RESPONDING};

// Statuses after which the engine retires a transfer by design.
bool terminal(NTSTATUS status, bool capture) {
    return status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL ||
           (!capture && status == STATUS_INVALID_PARAMETER);
}

URB& urbOf(PIRP irp) { return *static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

// The filter below UsbKovu: isochronous transfers stop here, everything else
// goes on to the bus.
class Broker {
public:
    Broker(PDEVICE_OBJECT lower, Bytes& bytes) : lower_(lower), bytes_(bytes) {
        driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
        if (IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_) != STATUS_SUCCESS)
            fail("no filter device");
        device_->StackSize = CCHAR(lower->StackSize + 1);
        device_->DeviceExtension = this;
        tick_.routine = [](km::ClockEvent&, void* context) { static_cast<Broker*>(context)->tick(); };
        tick_.context = this;
        km::clock().schedule(tick_, km::clock().now() + km::kMillisecond);
    }
    ~Broker() {
        km::clock().cancel(tick_);
        if (!queues_[0].empty() || !queues_[1].empty()) fail("transfers are still held after the stop");
        IoDeleteDevice(device_);
    }

    PDEVICE_OBJECT device() const { return device_; }
    size_t held(bool capture) const { return queues_[capture].size(); }
    bool endedOnPurpose(bool capture) const { return ended_[capture]; }
    uint64_t completions() const { return completions_; }

private:
    static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
        return static_cast<Broker*>(device->DeviceExtension)->handle(irp);
    }

    NTSTATUS handle(PIRP irp) {
        URB& urb = urbOf(irp);
        if (urb.UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower_, irp);
        }
        _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        const bool capture = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (!capture) checkPlayback(iso);
        if (refuseNext_[capture]) {
            // Refused on the spot, as a bus does with a URB it will not take.
            refuseNext_[capture] = false;
            ended_[capture] = true;  // a refused transfer retires
            urb.UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            km::AtDispatchLevel level;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_PARAMETER;
        }
        IoMarkIrpPending(irp);
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        queues_[capture].push_back(irp);
        return STATUS_PENDING;
    }

    // What the engine hands the bus for playback: whole frames, back to back,
    // inside its buffer. Every byte is read, so a stray pointer shows.
    static void checkPlayback(const _URB_ISOCH_TRANSFER& iso) {
        if (iso.NumberOfPackets == 0 || iso.NumberOfPackets > velmo::kMaxPacketsPerTransfer)
            fail("a playback URB with an impossible packet count");
        if (iso.Hdr.Length != velmo::isoUrbBytes(iso.NumberOfPackets)) fail("a playback URB of the wrong length");
        if (iso.TransferBufferLength > velmo::kTransferBufferBytes) fail("a playback transfer longer than its buffer");
        ULONG end = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
            if (packet.Offset != end) fail("playback packets are not back to back");
            if (packet.Length % 8 != 0) fail("a playback packet of a part frame");
            if (packet.Length > velmo::kCaptureBytesPerPacket) fail("a playback packet longer than the endpoint takes");
            end += packet.Length;
        }
        if (end != iso.TransferBufferLength) fail("playback packets and the transfer length disagree");
        const auto* bytes = static_cast<const uint8_t*>(iso.TransferBuffer);
        unsigned sum = 0;
        for (ULONG i = 0; i < iso.TransferBufferLength; ++i) sum += bytes[i];
        readBack.fetch_add(sum, std::memory_order_relaxed);
    }

    void tick() {
        // Capture first, as a bus completes IN before OUT in a microframe.
        for (const bool capture : {true, false}) {
            if (queues_[capture].empty()) continue;
            PIRP irp = queues_[capture].front();
            queues_[capture].pop_front();
            complete(irp, capture);
        }
        km::clock().schedule(tick_, km::clock().now() + km::kMillisecond);
    }

    void complete(PIRP irp, bool capture) {
        URB& urb = urbOf(irp);
        _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        NTSTATUS status = STATUS_SUCCESS;
        USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
        const ULONG packets = iso.NumberOfPackets;
        const ULONG length = iso.TransferBufferLength;
        auto* buffer = static_cast<uint8_t*>(iso.TransferBuffer);

        const bool scripted = !bytes_.empty();
        const uint8_t kind = bytes_.next();
        if (scripted) {
            status = kRequestStatuses[kind & 7];
            if (kind & 0x08) urbStatus = kUrbStatuses[(kind >> 4) & 3];
            if (kind & 0x10) refuseNext_[capture] = true;
        }
        if (terminal(status, capture)) ended_[capture] = true;

        // The device's packets, written only where the URB says they go;
        // what is claimed may be anything.
        const uint8_t mode = scripted ? (kind >> 5) & 3 : 0;
        uint8_t lengths[4] = {};
        if (mode == 1)
            for (uint8_t& l : lengths) l = bytes_.next();
        const ULONG wide = mode == 2 ? ULONG(bytes_.next()) | ULONG(bytes_.next()) << 8 : 0;
        for (ULONG i = 0; i < packets; ++i) {
            USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
            if (capture) {
                ULONG claimed = 48;
                if (mode == 1) claimed = ULONG(lengths[i % 4]) * 5;
                if (mode == 2) claimed = wide;
                if (mode == 3) claimed = 0;
                const ULONG room = packet.Offset < length ? length - packet.Offset : 0;
                const ULONG written = claimed < room ? claimed : room;
                for (ULONG b = 0; b < written && b < velmo::kCaptureBytesPerPacket; ++b)
                    buffer[packet.Offset + b] = uint8_t(i + b);
                packet.Length = claimed;
            }
            packet.Status = USBD_SUCCESS(urbStatus) ? USBD_STATUS_SUCCESS : urbStatus;
        }
        // A bus that rewrites the counts it was given.
        if (scripted && (kind & 0x80)) {
            const uint8_t what = bytes_.next();
            if (what & 1) iso.NumberOfPackets = ULONG(bytes_.next()) * 3;
            if (what & 2) iso.TransferBufferLength = ULONG(bytes_.next()) << 11;
            if (what & 4) iso.IsoPacket[0].Offset = ULONG(bytes_.next()) << 12;
        }
        urb.UrbHeader.Status = urbStatus;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        ++completions_;
        km::AtDispatchLevel level;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    PDEVICE_OBJECT lower_;
    Bytes& bytes_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT device_ = nullptr;
    km::ClockEvent tick_;
    std::deque<PIRP> queues_[2];  // [capture]
    bool refuseNext_[2] = {};
    bool ended_[2] = {};
    uint64_t completions_ = 0;
};

void session(std::span<const uint8_t> data) {
    Bytes bytes(data);
    const uint8_t setup = bytes.next();
    const ULONG rate = velmo::kSampleRates[setup % velmo::kSampleRates.size()];
    const ULONG code = velmo::kLatencyCodes[(setup / 8) % velmo::kLatencyCodes.size()].code;
    Halves adapter(rate, velmo::framesPerHalf(code, rate));

    device::SimulatedDevice simulated({}, [] { return uint64_t(km::clock().now() / 1000); });
    usb::Bus bus;
    PDEVICE_OBJECT physical = bus.plug(simulated);
    if (!physical) fail("the bus refused the device");
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT functional = nullptr;
    if (IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &functional) != STATUS_SUCCESS)
        fail("no device object");
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(functional, physical);
    {
        Broker broker(lower, bytes);
        auto* usb = new (NonPagedPool, velmo::kUsbObjectTag) UsbKovu(functional, physical, broker.device(), &adapter);
        if (usb->Init() != STATUS_SUCCESS) fail("the simulated device did not start");
        if (usb->ComputeTransferSizes() != STATUS_SUCCESS || usb->OpenStreamingInterfaces() != STATUS_SUCCESS)
            fail("the streaming interfaces did not open");
        const NTSTATUS started = usb->StartIsochronous();
        if (started == STATUS_SUCCESS) {
            // What the bytes say, then a stretch of clean transfers: the
            // engine must still be streaming at its end.
            auto& manual = static_cast<km::ManualClock&>(km::clock());
            while (!bytes.empty() && broker.held(true) + broker.held(false) > 0) manual.advance(km::kMillisecond);
            const uint64_t capturesBefore = adapter.captures();
            manual.advance(30 * km::kMillisecond);
            for (const bool capture : {true, false}) {
                if (!broker.endedOnPurpose(capture) && broker.held(capture) != velmo::kTransfersPerSet)
                    fail("a direction stopped streaming although nothing told it the device was gone");
            }
            if (!broker.endedOnPurpose(true) && adapter.captures() == capturesBefore)
                fail("capture halves stopped coming");
        }
        usb->StopIsochronous();
        usb->CloseStreamingInterfaces();
        if (usb->State() != velmo::EngineState::Stopped) fail("the engine is not stopped after the stop");
        delete usb;
    }
    if (km::pool::liveAllocationsWithTag(velmo::kUsbObjectTag) != 0 ||
        km::pool::liveAllocationsWithTag(velmo::kUsbBufferTag) != 0 || km::liveIrps() != 0)
        fail("the USB layer did not give back what it took");
    IoDetachDevice(lower);
    IoDeleteDevice(functional);
    bus.unplug(simulated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static km::ManualClock clock;
    static km::ClockScope scope(clock);
    // A longer script only makes the run longer.
    if (size > 4096) return 0;
    const km::pool::Books before = km::pool::books();
    session({data, size});
    if (km::pool::books().liveAllocations != before.liveAllocations)
        fail("the pool holds more than before the device was plugged");
    return 0;
}
