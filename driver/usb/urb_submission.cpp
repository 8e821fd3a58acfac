// See urb_submission.h.
#include "driver/usb/urb_submission.h"

#include "platform/km/dispatcher.h"

namespace velmo {

namespace {

ULONG_PTR submissionMark() { return km::currentThreadToken() << 1; }
constexpr ULONG_PTR kRefusedBit = 1;

}  // namespace

Submission submitUrb(PDEVICE_OBJECT lower, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, PVOID context,
                     std::atomic<ULONG_PTR>& submission, NTSTATUS* status) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);

    const ULONG_PTR mark = submissionMark();
    submission.store(mark);
    const NTSTATUS result = IoCallDriver(lower, irp);
    if (status) *status = result;
    // Queued unless our completion routine saw the packet come back on this
    // thread meanwhile; a mark of another thread means the packet completed and
    // was handed over again elsewhere, which is not ours to clear.
    ULONG_PTR expected = mark;
    if (submission.compare_exchange_strong(expected, 0)) return Submission::Queued;
    expected = mark | kRefusedBit;
    if (submission.compare_exchange_strong(expected, 0)) return Submission::Refused;
    return Submission::Queued;
}

bool refusedWhileSubmitting(std::atomic<ULONG_PTR>& submission) {
    ULONG_PTR mine = submissionMark();
    return submission.compare_exchange_strong(mine, mine | kRefusedBit);
}

}  // namespace velmo
