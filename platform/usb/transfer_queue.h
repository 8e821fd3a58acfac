// TransferQueue: request packets linked through their own bus-owned fields,
// so queueing a transfer never allocates. While the bus holds a packet (from
// its submission until it is completed) the packet's DriverContext belongs to
// the bus, as the lower driver's: the link, the pipe it is queued on, the
// schedule (for the cancel routine) and, for isochronous transfers, the
// microframe of its first packet.
//
// Any level up to DISPATCH_LEVEL; callers hold the schedule lock for queues
// the schedule shares, or own the list outright (a list of finished packets).
#pragma once

#include <cstdint>

#include "platform/km/io.h"

namespace usb {
struct Pipe;
}

namespace usb::detail {

class Schedule;

// The bus's fields of a packet it holds.
struct TransferContext {
    static PIRP next(PIRP irp) { return static_cast<PIRP>(slot(irp, 0)); }
    static void setNext(PIRP irp, PIRP next) { slot(irp, 0) = next; }
    static Pipe* pipe(PIRP irp) { return static_cast<Pipe*>(slot(irp, 1)); }
    static void setPipe(PIRP irp, Pipe* pipe) { slot(irp, 1) = pipe; }
    static Schedule* schedule(PIRP irp) { return static_cast<Schedule*>(slot(irp, 2)); }
    static void setSchedule(PIRP irp, Schedule* schedule) { slot(irp, 2) = schedule; }
    static uint64_t start(PIRP irp) { return uint64_t(reinterpret_cast<uintptr_t>(slot(irp, 3))); }
    static void setStart(PIRP irp, uint64_t microframe) {
        slot(irp, 3) = reinterpret_cast<PVOID>(uintptr_t(microframe));
    }

private:
    static PVOID& slot(PIRP irp, int index) { return irp->Tail.Overlay.DriverContext[index]; }
};

// First-in first-out list of packets.
class TransferQueue {
public:
    PIRP front() const { return head_; }
    PIRP back() const { return tail_; }
    bool empty() const { return head_ == nullptr; }

    void push(PIRP irp) {
        TransferContext::setNext(irp, nullptr);
        if (tail_)
            TransferContext::setNext(tail_, irp);
        else
            head_ = irp;
        tail_ = irp;
    }

    PIRP pop() {
        PIRP irp = head_;
        if (!irp) return nullptr;
        head_ = TransferContext::next(irp);
        if (!head_) tail_ = nullptr;
        TransferContext::setNext(irp, nullptr);
        return irp;
    }

    // Unlinks `irp` wherever it is; false if it is not in this queue.
    bool remove(PIRP irp) {
        PIRP previous = nullptr;
        for (PIRP at = head_; at; previous = at, at = TransferContext::next(at)) {
            if (at != irp) continue;
            PIRP after = TransferContext::next(at);
            if (previous)
                TransferContext::setNext(previous, after);
            else
                head_ = after;
            if (tail_ == at) tail_ = previous;
            TransferContext::setNext(at, nullptr);
            return true;
        }
        return false;
    }

    // Moves every packet of `other` to the end of this queue.
    void append(TransferQueue& other) {
        if (other.empty()) return;
        if (tail_)
            TransferContext::setNext(tail_, other.head_);
        else
            head_ = other.head_;
        tail_ = other.tail_;
        other.head_ = other.tail_ = nullptr;
    }

    static PIRP after(PIRP irp) { return TransferContext::next(irp); }

private:
    PIRP head_ = nullptr;
    PIRP tail_ = nullptr;
};

}  // namespace usb::detail
