// Handing one transfer's URB to the bus, and telling on the submitting thread
// whether the bus refused it there and then. A bus refuses a packet by
// completing it inside IoCallDriver; the completion routine then must not
// resubmit or retire it (the submitter may hold a lock the retirement takes),
// only note the refusal for the submitter, who retires the transfer once
// IoCallDriver has returned. Shared by the isochronous engine and the bulk
// MIDI transport.
//
// A submission in progress is marked in the transfer's word with the
// submitting thread; the low bit says the bus completed the packet on that
// thread before IoCallDriver returned. Up to DISPATCH_LEVEL; nothing here
// allocates or waits.
#pragma once

#include <atomic>

#include "platform/km/io.h"
#include "platform/usb/urb.h"

namespace velmo {

enum class Submission { Queued, Refused };

// Reuses the IRP for an internal submit of `urb`, with `routine` called for
// its completion, and hands it to `lower`. IoCallDriver's status in `status`,
// when given.
Submission submitUrb(PDEVICE_OBJECT lower, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, PVOID context,
                     std::atomic<ULONG_PTR>& submission, NTSTATUS* status);

// Called first by the completion routine: whether this completion is the bus
// refusing a submission still in progress on this thread. If so it is noted
// for the submitter, and the routine must do nothing else.
bool refusedWhileSubmitting(std::atomic<ULONG_PTR>& submission);

}  // namespace velmo
