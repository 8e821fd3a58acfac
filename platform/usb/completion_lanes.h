// CompletionLane: where finished transfers of one direction are completed.
// On the manual clock a lane completes inline, on the thread that posts (the
// advancing thread, inside km::ManualClock::advance), so every run is the same.
// On the real clock each lane is a thread of the bus's own: the microframe
// tick posts to the IN lane and the OUT lane, and the two complete their
// transfers concurrently, each at DISPATCH_LEVEL, as two processors would,
// at the completion priority the process asked for (km/thread_priority.h).
//
// post: any level up to DISPATCH_LEVEL, never waits for a completion to run;
// it takes the lane's own short lock (host controller plumbing, not a kernel
// object). drain: passive level, never from a lane's own thread. Nothing here
// allocates after construction: posted packets are linked through their own
// bus fields.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/usb/transfer_queue.h"

namespace usb::detail {

class CompletionLane {
public:
    using Complete = void (*)(PIRP irp, void* context);

    // `threaded`: a thread of its own (real clock), else inline.
    CompletionLane(bool threaded, Complete complete, void* context);
    // Completes whatever is still posted, then ends the thread.
    ~CompletionLane();
    CompletionLane(const CompletionLane&) = delete;
    CompletionLane& operator=(const CompletionLane&) = delete;

    // Takes every packet of `irps` (which is left empty) for completion, in order.
    void post(TransferQueue& irps);

    // Returns once every packet posted before the call has been completed.
    void drain();

private:
    void run();

    Complete complete_;
    void* context_;
    bool threaded_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable progress_;
    TransferQueue queue_;
    uint64_t posted_ = 0;
    uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace usb::detail
