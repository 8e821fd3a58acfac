// The microframe schedule; see schedule.h. Cancellation follows the usual
// pattern: whoever clears a packet's cancel routine first (the schedule
// finishing or aborting it, or IoCancelIrp) completes it; a packet whose
// cancel routine is already on its way stays queued until that routine takes
// it out, and the schedule skips it meanwhile.
#include "platform/usb/schedule.h"

#include <thread>

#include "platform/usb/bulk_schedule.h"
#include "platform/usb/bus.h"
#include "platform/usb/device_state.h"
#include "platform/usb/iso_schedule.h"

namespace usb::detail {

namespace {

// Completion routines the bus is running on this thread; a refusal made from
// inside one is completed later instead of recursing.
thread_local int deliveringDepth = 0;

// The schedule whose microframes this thread is carrying (its lock held), so
// that a device leaving the bus from inside a microframe call is noted
// without taking that lock again.
thread_local const Schedule* carryingOn = nullptr;

// WhenDue: the longest the schedule sleeps while it runs, in microframes, so
// that a device with a pipe selected and nothing queued still has its clock
// carried in short batches (10 ms) rather than in one long one under the lock.
constexpr uint64_t kLongestSleep = 80;

URB& urbOf(PIRP irp) { return *static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

bool isIsochronous(const URB& urb) { return urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

// Bulk and isochronous URBs keep their pipe and transfer flags at the same place.
static_assert(offsetof(_URB_ISOCH_TRANSFER, PipeHandle) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle));
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferFlags) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags));
bool flagsSayIn(const URB& urb) { return (urb.UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0; }

void settle(PIRP irp, URB& urb, USBD_STATUS status) {
    urb.UrbHeader.Status = status;
    irp->IoStatus.Status = statusForUsbd(status);
    irp->IoStatus.Information = 0;
}

void abandon(URB& urb) {
    if (isIsochronous(urb))
        isochronous::abandon(urb);
    else
        bulk::abandon(urb);
}

Pipe* publishedPipe(DeviceState& device, USBD_PIPE_HANDLE handle) {
    if (!handle) return nullptr;
    for (Pipe* pipe = device.publishedPipes; pipe; pipe = pipe->nextPublished)
        if (pipe->handle == handle) return pipe;
    return nullptr;
}

bool carriedHere(const Pipe& pipe) {
    return pipe.type == UsbdPipeTypeIsochronous || pipe.type == UsbdPipeTypeBulk || pipe.type == UsbdPipeTypeInterrupt;
}

}  // namespace

struct Schedule::Finished {
    TransferQueue in;
    TransferQueue out;
    bool onTheWay = false;  // counted in toLane_ until delivered
    uint64_t ticket = 0;    // while onTheWay: its place in the order batches were collected
    void add(PIRP irp, bool isIn) { (isIn ? in : out).push(irp); }
};

Schedule::Schedule(std::atomic<uint64_t>& urbsFailed, MicroframePacing pacing)
    : clock_(km::clock()), pacing_(pacing), urbsFailed_(urbsFailed), lane_(!clock_.isManual(), completeRoutine, this) {
    KeInitializeSpinLock(&lock_);
    tick_.routine = tickRoutine;
    tick_.context = this;
}

Schedule::~Schedule() {
    {
        km::SpinLockGuard guard(lock_);
        stopping_ = true;
    }
    if (clock_.cancel(tick_)) running_.store(false);
    // A tick the clock has already taken ends by clearing running_; wait for
    // it to leave this object.
    while (running_.load() || inTick_.load()) std::this_thread::yield();
    Finished left;
    {
        km::SpinLockGuard guard(lock_);
        while (PIRP irp = refused_.pop()) left.add(irp, flagsSayIn(urbOf(irp)));
        queued_ = 0;
    }
    deliverNow(left);
}

bool Schedule::carries(USHORT function) {
    return function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// Submission --------------------------------------------------------------------

NTSTATUS Schedule::submit(DeviceState& device, PIRP irp, URB& urb) {
    const bool iso = isIsochronous(urb);
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    bool cancelledAtOnce = false;
    bool pending = false;
    // What had ended by the time of the submission is carried first, so that
    // a transfer on an idle pipe is booked from the present microframe.
    Finished caughtUp;
    {
        km::SpinLockGuard guard(lock_);
        carryLate(caughtUp);
        Pipe* pipe = nullptr;
        if (urb.UrbHeader.Length < (iso ? isochronous::urbSize(1) : sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)))
            refusal = USBD_STATUS_INVALID_PARAMETER;
        else if (device.gone.load() || !device.scheduled)
            refusal = USBD_STATUS_DEVICE_GONE;
        else if (!(pipe = publishedPipe(device, urb.UrbIsochronousTransfer.PipeHandle)))
            refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
        else
            refusal = iso ? isochronous::check(urb, *pipe) : bulk::check(urb, *pipe);

        if (USBD_SUCCESS(refusal)) {
            // Pending from here: on the real clock it may complete on another
            // thread before this call returns.
            IoMarkIrpPending(irp);
            urb.UrbHeader.Status = USBD_STATUS_PENDING;
            TransferContext::setSchedule(irp, this);
            TransferContext::setPipe(irp, nullptr);
            IoSetCancelRoutine(irp, cancelRoutine);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                // Cancelled before it was queued, and no cancel routine will run.
                settle(irp, urb, USBD_STATUS_CANCELED);
                cancelledAtOnce = true;
            } else {
                // Queued even if its cancel routine is already on the way:
                // that routine takes it out again.
                ensureRunning();
                if (iso) {
                    isochronous::begin(urb);
                    const ULONG packets = isochronous::packetCount(urb);
                    const uint64_t first = pipe->end != 0 && pipe->end >= frontier_ ? pipe->end : frontier_ + 1;
                    pipe->end = first + packets;
                    TransferContext::setStart(irp, first);
                    urb.UrbIsochronousTransfer.StartFrame = ULONG(first / 8);  // in 1 ms frames
                    // Its last packet ends a microframe the tick may sleep past.
                    armSooner(first + packets);
                } else {
                    bulk::begin(urb);
                    armSooner(frontier_ + 1);
                }
                TransferContext::setPipe(irp, pipe);
                pipe->queue.push(irp);
                ++queued_;
                pending = true;
            }
        } else if (deliveringDepth > 0 && refusal != USBD_STATUS_DEVICE_GONE) {
            // (A vanished device is answered at once even here: every driver
            // retires on it, and its removal must find nothing outstanding.)
            IoMarkIrpPending(irp);
            settle(irp, urb, refusal);
            refused_.push(irp);
            ++queued_;
            ensureRunning();
            armSooner(frontier_ + 1);
            pending = true;
        }
    }
    deliver(caughtUp);
    if (pending) return STATUS_PENDING;
    if (cancelledAtOnce) {
        completeRoutine(irp, this);
        return STATUS_PENDING;
    }
    settle(irp, urb, refusal);
    urbsFailed_.fetch_add(1);
    // Its completion routine counts as one the bus runs: a refusal of what it
    // sends from there waits for the next microframe.
    ++deliveringDepth;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    --deliveringDepth;
    return statusForUsbd(refusal);
}

// Under lock_.
void Schedule::ensureRunning() {
    if (running_.load() || stopping_) return;
    running_.store(true);
    const uint64_t now = uint64_t(clock_.now() / kMicroframe);
    if (now > frontier_) frontier_ = now;
    arm(frontier_ + 1);
}

// Under lock_: the tick comes at the end of microframe boundary - 1.
void Schedule::arm(uint64_t boundary) {
    armed_ = boundary;
    clock_.schedule(tick_, km::Nanoseconds(boundary) * kMicroframe);
}

// Under lock_: brings the armed tick forward to `boundary` if it is later.
void Schedule::armSooner(uint64_t boundary) {
    if (!running_.load() || stopping_ || boundary >= armed_) return;
    arm(boundary);
}

// Under lock_: after a change from outside the tick, the tick comes when the
// books now say (it is only ever brought forward: a tick that finds nothing
// due just arms the next).
void Schedule::rearm() { armSooner(nextDue()); }

// Under lock_: where the next tick is due. Every microframe, or (WhenDue) the
// end of the first microframe after which something changes: a refusal to
// answer, a gone device's transfers to end, a bulk transfer (whose end only
// the device's answers tell; an IN one from when the device says it may
// answer), the last packet of the first unfinished
// isochronous transfer of each pipe; in any case within kLongestSleep.
uint64_t Schedule::nextDue() const {
    const uint64_t next = frontier_ + 1;
    // Unwanted, the schedule stops at the end of the microframe in progress.
    if (pacing_ == MicroframePacing::EveryMicroframe || !refused_.empty() || !wanted()) return next;
    uint64_t due = frontier_ + kLongestSleep;
    for (DeviceState* device = devices_; device; device = device->nextScheduled) {
        if (device->gone.load() && device->publishedPipes) return next;
        for (Pipe* pipe = device->publishedPipes; pipe; pipe = pipe->nextPublished) {
            for (PIRP irp = pipe->queue.front(); irp; irp = TransferQueue::after(irp)) {
                if (pipe->type != UsbdPipeTypeIsochronous) {
                    if (bulk::ended(urbOf(irp))) continue;
                    if (!pipe->isIn()) return next;
                    // An IN the device says it will NAK costs no wake-up until then.
                    const uint64_t quiet = device->backend().bulkInQuietUntil(pipe->endpointAddress, frontier_);
                    if (quiet <= frontier_) return next;
                    if (quiet < due - 1) due = quiet + 1;  // the tick that carries microframe `quiet`
                    break;
                }
                // Booked in order: the first one not wholly carried ends first.
                const uint64_t end = TransferContext::start(irp) + isochronous::packetCount(urbOf(irp));
                if (end <= frontier_) continue;
                if (end < due) due = end;
                break;
            }
        }
    }
    return due;
}

// Under lock_: every microframe that has ended is carried, in order - late on
// the real clock, or woken only when something is due - so the devices'
// clocks lose none.
void Schedule::carryEnded(Finished& finished) {
    bringToLane(finished);
    const uint64_t ended = uint64_t(clock_.now() / kMicroframe);
    carryingOn = this;
    while (frontier_ < ended) runMicroframe(frontier_++, finished);
    carryingOn = nullptr;
}

// Under lock_: WhenDue, what has ended before something from outside reaches
// the schedule. Under EveryMicroframe the tick alone carries microframes, at
// their ends, so their order with timers and other events stays the clock's.
void Schedule::carryLate(Finished& finished) {
    if (pacing_ == MicroframePacing::WhenDue && running_.load() && !stopping_) carryEnded(finished);
}

void Schedule::catchUp() {
    if (pacing_ != MicroframePacing::WhenDue || carryingOn == this) return;
    Finished finished;
    {
        km::SpinLockGuard guard(lock_);
        if (!running_.load() || stopping_) return;
        carryLate(finished);
        rearm();
    }
    deliver(finished);
}

void Schedule::wake() {
    if (pacing_ != MicroframePacing::WhenDue) return;
    // Inside a microframe call the carrier looks at what is due once the
    // call returns, and sees the device gone.
    if (carryingOn == this) return;
    // A device leaves from its own calls, holding its own lock, which a tick
    // holding lock_ may be waiting for in microframe(): so this never waits
    // for lock_. Whoever holds it arms the tick by the books, which now see
    // the device gone, or the tick comes within kLongestSleep anyway.
    km::AtDispatchLevel level;
    if (!KeTryToAcquireSpinLockAtDpcLevel(&lock_)) return;
    armSooner(frontier_ + 1);
    KeReleaseSpinLockFromDpcLevel(&lock_);
}

// The microframe tick -------------------------------------------------------------

void Schedule::tickRoutine(km::ClockEvent&, void* context) { static_cast<Schedule*>(context)->tick(); }

void Schedule::tick() {
    inTick_.store(true);
    Finished finished;
    {
        km::SpinLockGuard guard(lock_);
        carryEnded(finished);
        while (PIRP irp = refused_.pop()) {
            --queued_;
            finished.add(irp, flagsSayIn(urbOf(irp)));
        }
        if (stopping_ || !wanted())
            running_.store(false);
        else
            arm(nextDue());
    }
    deliver(finished);
    inTick_.store(false);
}

void Schedule::runMicroframe(uint64_t number, Finished& finished) {
    for (DeviceState* device = devices_; device; device = device->nextScheduled) {
        if (device->gone.load()) {
            // Left the bus: nothing reaches it any more, and what it had
            // queued ends now rather than at its removal.
            unpublishAll(*device, USBD_STATUS_DEVICE_GONE, finished);
            continue;
        }
        DeviceBackend& backend = device->backend();
        backend.microframe(number);
        for (Pipe* pipe = device->publishedPipes; pipe; pipe = pipe->nextPublished) {
            if (pipe->type == UsbdPipeTypeIsochronous)
                runIsochronous(backend, *pipe, number, finished);
            else
                runBulk(backend, *pipe, finished);
        }
    }
}

void Schedule::runIsochronous(DeviceBackend& backend, Pipe& pipe, uint64_t number, Finished& finished) {
    // Booked ranges never overlap and are queued in order, so at most one
    // transfer has a packet in this microframe. Ones wholly behind it wait
    // for their cancel routines.
    for (PIRP irp = pipe.queue.front(); irp; irp = TransferQueue::after(irp)) {
        const uint64_t start = TransferContext::start(irp);
        if (start > number) return;
        URB& urb = urbOf(irp);
        const ULONG packets = isochronous::packetCount(urb);
        if (number >= start + packets) continue;
        if (isochronous::carry(backend, pipe, urb, ULONG(number - start), number))
            end(pipe, irp, isochronous::finish(urb), finished);
        return;
    }
}

void Schedule::runBulk(DeviceBackend& backend, Pipe& pipe, Finished& finished) {
    for (PIRP irp = pipe.queue.front(); irp; irp = TransferQueue::after(irp)) {
        URB& urb = urbOf(irp);
        if (bulk::ended(urb)) continue;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        if (bulk::carry(backend, pipe, urb, status)) end(pipe, irp, status, finished);
        return;
    }
}

// Under lock_: the transfer is done; it is completed unless its cancel routine
// got there first.
void Schedule::end(Pipe& pipe, PIRP irp, USBD_STATUS status, Finished& finished) {
    URB& urb = urbOf(irp);
    settle(irp, urb, status);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
    pipe.queue.remove(irp);
    TransferContext::setPipe(irp, nullptr);
    --queued_;
    finished.add(irp, pipe.isIn());
}

// Under lock_: every queued transfer of the pipe ends with `status`.
void Schedule::abort(Pipe& pipe, USBD_STATUS status, Finished& finished) {
    while (PIRP irp = pipe.queue.pop()) {
        --queued_;
        TransferContext::setPipe(irp, nullptr);
        URB& urb = urbOf(irp);
        abandon(urb);
        settle(irp, urb, status);
        // A cancel routine on its way finds it unqueued and completes it.
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
        finished.add(irp, pipe.isIn());
    }
    pipe.end = 0;
}

// Cancellation --------------------------------------------------------------------

void Schedule::cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    TransferContext::schedule(irp)->cancelled(irp);
}

void Schedule::cancelled(PIRP irp) {
    // The packets carried before the cancellation stay carried.
    Finished caughtUp;
    {
        km::SpinLockGuard guard(lock_);
        carryLate(caughtUp);
        URB& urb = urbOf(irp);
        if (Pipe* pipe = TransferContext::pipe(irp)) {
            pipe->queue.remove(irp);
            TransferContext::setPipe(irp, nullptr);
            --queued_;
            // Its booking goes with it unless a transfer behind it holds on.
            if (pipe->type == UsbdPipeTypeIsochronous) {
                const PIRP last = pipe->queue.back();
                pipe->end = last ? TransferContext::start(last) + isochronous::packetCount(urbOf(last)) : 0;
            }
        }
        abandon(urb);
        settle(irp, urb, USBD_STATUS_CANCELED);
        rearm();
    }
    deliver(caughtUp);
    completeRoutine(irp, this);
}

// Devices and pipes ----------------------------------------------------------------

void Schedule::addDevice(DeviceState& device) {
    km::SpinLockGuard guard(lock_);
    if (device.scheduled) return;
    device.scheduled = true;
    device.nextScheduled = nullptr;
    DeviceState** link = &devices_;
    while (*link) link = &(*link)->nextScheduled;
    *link = &device;
}

void Schedule::removeDevice(DeviceState& device) {
    Finished caughtUp;
    Finished finished;
    {
        km::SpinLockGuard guard(lock_);
        if (!device.scheduled) return;
        carryLate(caughtUp);
        unpublishAll(device, USBD_STATUS_DEVICE_GONE, finished);
        for (DeviceState** link = &devices_; *link; link = &(*link)->nextScheduled) {
            if (*link == &device) {
                *link = device.nextScheduled;
                break;
            }
        }
        device.nextScheduled = nullptr;
        device.scheduled = false;
        rearm();
    }
    // Transfers that finished just before complete first, on the lane; only
    // then the terminal ones, here. A driver never sees two completions at
    // once, and the removal is told after all of them. Another thread that
    // carried the device's last packets may still be on its way to the lane
    // with them: it is waited for, or their completions would come after the
    // removal returned.
    deliver(caughtUp);
    while (toLane_.load() > 0) std::this_thread::yield();
    lane_.drain();
    deliverNow(finished);
}

void Schedule::publish(DeviceState& device, PoolArray<Pipe>& pipes) {
    km::SpinLockGuard guard(lock_);
    if (!device.scheduled) return;
    Pipe** tail = &device.publishedPipes;
    while (*tail) tail = &(*tail)->nextPublished;
    for (Pipe& pipe : pipes) {
        if (pipe.published || !carriedHere(pipe)) continue;
        pipe.published = true;
        pipe.end = 0;
        pipe.nextPublished = nullptr;
        *tail = &pipe;
        tail = &pipe.nextPublished;
        if (pipe.type == UsbdPipeTypeIsochronous) ++isochronousPipes_;
    }
    if (wanted()) ensureRunning();
}

// Under lock_.
void Schedule::unpublish(DeviceState& device, Pipe& pipe, USBD_STATUS status, Finished& finished) {
    if (!pipe.published) return;
    for (Pipe** link = &device.publishedPipes; *link; link = &(*link)->nextPublished) {
        if (*link == &pipe) {
            *link = pipe.nextPublished;
            break;
        }
    }
    pipe.nextPublished = nullptr;
    pipe.published = false;
    if (pipe.type == UsbdPipeTypeIsochronous) --isochronousPipes_;
    abort(pipe, status, finished);
}

// Under lock_.
void Schedule::unpublishAll(DeviceState& device, USBD_STATUS status, Finished& finished) {
    while (Pipe* pipe = device.publishedPipes) unpublish(device, *pipe, status, finished);
}

void Schedule::withdraw(DeviceState& device, PoolArray<Pipe>& pipes) {
    Finished caughtUp;
    Finished finished;
    {
        km::SpinLockGuard guard(lock_);
        carryLate(caughtUp);
        for (Pipe& pipe : pipes) unpublish(device, pipe, USBD_STATUS_CANCELED, finished);
        rearm();
    }
    completeFirst(caughtUp);
    deliverNow(finished);
}

void Schedule::withdrawAll(DeviceState& device) {
    Finished caughtUp;
    Finished finished;
    {
        km::SpinLockGuard guard(lock_);
        carryLate(caughtUp);
        unpublishAll(device, USBD_STATUS_CANCELED, finished);
        rearm();
    }
    completeFirst(caughtUp);
    deliverNow(finished);
}

// Completion ------------------------------------------------------------------------

void Schedule::completeRoutine(PIRP irp, void* context) {
    auto& schedule = *static_cast<Schedule*>(context);
    if (!USBD_SUCCESS(urbOf(irp).UrbHeader.Status)) schedule.urbsFailed_.fetch_add(1);
    ++deliveringDepth;
    {
        km::AtDispatchLevel level;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    --deliveringDepth;
}

// Under lock_: what this thread has collected may hold transfers of a device
// being removed; the removal waits until they are on the lane.
void Schedule::bringToLane(Finished& finished) {
    if (finished.onTheWay) return;
    finished.onTheWay = true;
    finished.ticket = ++ticketsIssued_;
    toLane_.fetch_add(1);
}

void Schedule::deliver(Finished& finished) {
    // Batches reach the threaded lane in the order they were collected under
    // lock_, whichever thread gets here first: two threads that carried
    // successive microframes would otherwise hand the driver a later
    // transfer's completion before an earlier one's (MIDI packets out of
    // order, a playback half taken before the capture half that feeds it).
    // Each batch goes in whole, its IN transfers first. The inline lane
    // completes as it is posted, and may collect again inside; it is left
    // as it was.
    const bool inTurn = finished.onTheWay && !clock_.isManual();
    if (inTurn) {
        for (uint64_t posted = ticketsPosted_.load(); posted + 1 != finished.ticket; posted = ticketsPosted_.load())
            ticketsPosted_.wait(posted);
    }
    lane_.post(finished.in, finished.out);
    if (inTurn) {
        ticketsPosted_.store(finished.ticket);
        ticketsPosted_.notify_all();
    }
    if (finished.onTheWay) {
        finished.onTheWay = false;
        toLane_.fetch_sub(1);
    }
}

// Passive level: transfers that finished in the microframes carried just now
// complete on the lane before the ones a pipe change ends here, so a driver
// still sees one completion at a time, in order.
void Schedule::completeFirst(Finished& caughtUp) {
    const bool any = !caughtUp.in.empty() || !caughtUp.out.empty();
    deliver(caughtUp);  // also when empty: it was counted on its way to the lane
    if (!any) return;
    lane_.drain();
}

void Schedule::deliverNow(Finished& finished) {
    while (PIRP irp = finished.in.pop()) completeRoutine(irp, this);
    while (PIRP irp = finished.out.pop()) completeRoutine(irp, this);
}

}  // namespace usb::detail
