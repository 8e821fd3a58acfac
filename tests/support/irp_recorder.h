// Stands between the I/O manager and a driver's create, close and device
// control routines: writes down what each request carried, then passes it
// on unchanged. Tests see what the driver was given, as a filter driver
// would. One recorder at a time per process; requests may come from any
// thread (the host's connection threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/io.h"

namespace velmo::testing {

class IrpRecorder {
public:
    struct Entry {
        UCHAR major = 0;
        const void* file = nullptr;  // the FILE_OBJECT, as an identity only
        std::string fileName;
        const void* ownerProcess = nullptr;
        ULONG ioControlCode = 0;
        std::vector<uint8_t> input;
        ULONG outputLength = 0;
        NTSTATUS status = STATUS_PENDING;  // what the driver's routine returned
    };

    explicit IrpRecorder(PDRIVER_OBJECT driver);
    ~IrpRecorder();
    IrpRecorder(const IrpRecorder&) = delete;
    IrpRecorder& operator=(const IrpRecorder&) = delete;

    std::vector<Entry> entries() const;
    std::vector<Entry> of(UCHAR major) const;
    // Waits until `count` requests of `major` have passed, at most `timeout`.
    bool waitFor(UCHAR major, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

    PDRIVER_OBJECT driver_;
    PDRIVER_DISPATCH original_[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace velmo::testing
