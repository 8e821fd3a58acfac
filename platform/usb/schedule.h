// Schedule: the bus's asynchronous side. Isochronous and bulk URBs submitted
// with IOCTL_INTERNAL_USB_SUBMIT_URB are queued per pipe and answered with
// STATUS_PENDING; the bus then advances in 125 us microframes on km::Clock,
// carries each pipe's packets in their microframes and completes every
// transfer once done, cancelled (IoCancelIrp: STATUS_CANCELLED), or cut off
// by the device leaving the bus (STATUS_DEVICE_NOT_CONNECTED).
//
// Timing, as a submitter sees it. Microframe n covers [n, n + 1) * 125 us; the
// tick at (n + 1) * 125 us carries microframe n's packets, then completes what
// has finished. An isochronous transfer (USBD_START_ISO_TRANSFER_ASAP) gets
// the microframes right after the previous transfer booked on its pipe, or,
// on an idle pipe, starts in the microframe after the current one; one packet
// per microframe. A transfer resubmitted from its own completion routine
// joins its pipe's queue after the transfers already there (with none, it
// goes on in the very next microframe). In each tick IN transfers are
// completed before OUT ones, so a playback transfer resubmitted there sees
// the capture lengths that just arrived.
//
// The clock runs while a pipe of an isochronous endpoint is selected on any
// device or any transfer is queued; an idle bus schedules nothing. How often
// it wakes is the pacing (pacing.h): every microframe, or only when something
// is due, carrying the microframes in between on the way - either way each
// microframe's packets are the same, and so is every completion's microframe.
// On the manual clock everything - packets, completions, resubmissions - runs
// inline in ManualClock::advance. On the real clock the tick runs on the clock
// thread and hands finished transfers to the completion lane, one thread of
// the bus's own, which completes them in the same order: batches as they were
// collected, each batch's IN transfers before its OUT ones. So a playback
// transfer never completes before a capture transfer that ended in the same
// or an earlier microframe, however late the lane runs, and a driver never
// sees two completions at once.
//
// Levels: submit and the cancel routine at any level up to DISPATCH_LEVEL;
// device and pipe changes at passive level (the selection URBs, plug and
// unplug). One spin lock guards every queue; completion routines are always
// called without it, at DISPATCH_LEVEL. The schedule path never allocates and
// never waits: queues are linked through the packets, per-transfer progress
// lives in the URB's host controller area.
#pragma once

#include <atomic>

#include "platform/km/clock.h"
#include "platform/km/spin_lock.h"
#include "platform/usb/completion_lanes.h"
#include "platform/usb/pacing.h"
#include "platform/usb/pool_array.h"
#include "platform/usb/transfer_queue.h"
#include "platform/usb/urb.h"

namespace usb {
struct Pipe;
class DeviceBackend;
}  // namespace usb

namespace usb::detail {

class DeviceState;

inline constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;

class Schedule {
public:
    // Runs on the clock current at construction, paced as given; `urbsFailed`
    // counts every transfer that ends with a failing USBD status.
    Schedule(std::atomic<uint64_t>& urbsFailed, MicroframePacing pacing);
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // The URB functions carried here.
    static bool carries(USHORT function);

    // Queues the transfer (STATUS_PENDING) or refuses it. A refusal is
    // completed before submit returns - except when the submitter is a
    // completion routine the bus is running, where it is completed in the
    // next microframe (still STATUS_PENDING) so a driver that resubmits a
    // refused packet from its completion cannot recurse without bound. A
    // device that is gone is refused at once everywhere.
    NTSTATUS submit(DeviceState& device, PIRP irp, URB& urb);

    // A device's life on the schedule: from enumeration to removal, which
    // completes all its transfers with USBD_STATUS_DEVICE_GONE (before
    // removeDevice returns, on whichever thread).
    void addDevice(DeviceState& device);
    void removeDevice(DeviceState& device);

    // Selected pipes join the schedule; pipes about to be replaced leave it,
    // their transfers completed with USBD_STATUS_CANCELED.
    void publish(DeviceState& device, PoolArray<Pipe>& pipes);
    void withdraw(DeviceState& device, PoolArray<Pipe>& pipes);
    void withdrawAll(DeviceState& device);

    // WhenDue: carries every microframe that has ended and not been carried
    // yet, before something reaches the device from outside the schedule
    // (endpoint 0). Passive level, or DISPATCH_LEVEL without the schedule
    // lock. Nothing under EveryMicroframe, where no ended microframe waits.
    void catchUp();
    // WhenDue: something outside the schedule's books may be due at once (a
    // device marked gone): the tick comes in the next microframe. Any level
    // up to DISPATCH_LEVEL, from any thread, from inside a microframe call
    // too; never waits for the schedule's lock (while another thread holds
    // it, that thread arms the tick from the books).
    void wake();

    MicroframePacing pacing() const { return pacing_; }
    // Whether the clock event is armed (for tests of an idle bus).
    bool running() const { return running_.load(); }

private:
    struct Finished;

    static void tickRoutine(km::ClockEvent& event, void* context);
    static void cancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    static void completeRoutine(PIRP irp, void* context);

    void tick();
    void cancelled(PIRP irp);
    void carryEnded(Finished& finished);
    void carryLate(Finished& finished);
    uint64_t nextDue() const;
    void arm(uint64_t boundary);
    void armSooner(uint64_t boundary);
    void rearm();
    void runMicroframe(uint64_t number, Finished& finished);
    void runIsochronous(DeviceBackend& backend, Pipe& pipe, uint64_t number, Finished& finished);
    void runBulk(DeviceBackend& backend, Pipe& pipe, Finished& finished);
    void end(Pipe& pipe, PIRP irp, USBD_STATUS status, Finished& finished);
    void abort(Pipe& pipe, USBD_STATUS status, Finished& finished);
    void unpublish(DeviceState& device, Pipe& pipe, USBD_STATUS status, Finished& finished);
    void unpublishAll(DeviceState& device, USBD_STATUS status, Finished& finished);
    void ensureRunning();
    bool wanted() const { return isochronousPipes_ > 0 || queued_ > 0; }
    void bringToLane(Finished& finished);
    void deliver(Finished& finished);
    void deliverNow(Finished& finished);
    void completeFirst(Finished& caughtUp);

    km::Clock& clock_;
    const MicroframePacing pacing_;
    std::atomic<uint64_t>& urbsFailed_;
    KSPIN_LOCK lock_;
    km::ClockEvent tick_;
    // Under lock_:
    DeviceState* devices_ = nullptr;
    uint64_t frontier_ = 0;  // the first microframe not carried yet: the next the tick carries
    uint64_t armed_ = 0;     // while running_: the tick comes at the end of microframe armed_ - 1
    size_t isochronousPipes_ = 0;
    size_t queued_ = 0;      // transfers in pipe queues and in refused_
    TransferQueue refused_;  // refusals waiting for the next microframe
    bool stopping_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> inTick_{false};
    std::atomic<int> toLane_{0};              // batches collected under lock_, not yet posted
    uint64_t ticketsIssued_ = 0;              // under lock_: batches collected so far
    std::atomic<uint64_t> ticketsPosted_{0};  // the last of them posted to the lane
    CompletionLane lane_;
};

}  // namespace usb::detail
