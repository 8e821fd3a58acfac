// The recorder's dispatch shim. Fields are copied before the request goes
// on: a completed request's file object may be freed by the time it returns.
#include "tests/support/irp_recorder.h"

#include <algorithm>
#include <atomic>

namespace velmo::testing {

namespace {

// A dispatch routine gets only the device and the IRP, so dispatch finds its recorder through this
// pointer.
std::atomic<IrpRecorder*> active{nullptr};
constexpr UCHAR kRecorded[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL};

}  // namespace

IrpRecorder::IrpRecorder(PDRIVER_OBJECT driver) : driver_(driver) {
    for (UCHAR major : kRecorded) {
        // The driver's routine is saved before its slot is overwritten, because dispatch forwards
        // through original_.
        original_[major] = driver_->MajorFunction[major];
        driver_->MajorFunction[major] = dispatch;
    }
    active.store(this);
}

IrpRecorder::~IrpRecorder() {
    // The table goes back before the pointer is cleared, so a request that starts after this loop
    // goes straight to the driver.
    for (UCHAR major : kRecorded) driver_->MajorFunction[major] = original_[major];
    active.store(nullptr);
}

NTSTATUS IrpRecorder::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    IrpRecorder* self = active.load();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Entry entry;
    entry.major = stack->MajorFunction;
    if (PFILE_OBJECT file = stack->FileObject) {
        entry.file = file;
        entry.ownerProcess = file->ownerProcess;
        // Length counts bytes, not characters, and each UTF-16 unit is narrowed to a char, so just
        // ASCII names come through exactly.
        for (USHORT i = 0; i < file->FileName.Length / sizeof(WCHAR); ++i)
            entry.fileName += char(file->FileName.Buffer[i]);
    }
    if (entry.major == IRP_MJ_DEVICE_CONTROL) {
        const auto& parameters = stack->Parameters.DeviceIoControl;
        entry.ioControlCode = parameters.IoControlCode;
        entry.outputLength = parameters.OutputBufferLength;
        const auto* input = static_cast<const uint8_t*>(parameters.Type3InputBuffer);
        if (input) entry.input.assign(input, input + parameters.InputBufferLength);
    }
    // The driver runs without lock_ held, so entries_ is in the order requests return, not the
    // order they arrive.
    const NTSTATUS status = self->original_[entry.major](device, irp);
    entry.status = status;
    {
        std::lock_guard guard(self->lock_);
        self->entries_.push_back(std::move(entry));
    }
    self->changed_.notify_all();
    return status;
}

std::vector<IrpRecorder::Entry> IrpRecorder::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

std::vector<IrpRecorder::Entry> IrpRecorder::of(UCHAR major) const {
    std::vector<Entry> matching;
    // entries() returns a copy, so moving out of it leaves the record itself intact.
    for (Entry& entry : entries())
        if (entry.major == major) matching.push_back(std::move(entry));
    return matching;
}

bool IrpRecorder::waitFor(UCHAR major, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The predicate is tested before the first wait and counts from the recorder's construction,
    // so requests already recorded count; false means the timeout passed first.
    return changed_.wait_for(guard, timeout, [&] {
        return size_t(std::count_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.major == major; })) >= count;
    });
}

}  // namespace velmo::testing
