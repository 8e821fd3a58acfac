// CompletionLane: where the bus completes finished transfers, both
// directions, one at a time, in the order they were posted. On the manual
// clock the lane completes inline, on the thread that posts (the advancing
// thread, inside km::ManualClock::advance), so every run is the same. On the
// real clock the lane is one thread of the bus's own, as a host controller
// completes from one deferred routine: the schedule posts each batch's IN
// transfers before its OUT transfers, batches in the order it collected them,
// so a capture transfer's completion always comes before that of a playback
// transfer that ended in the same or a later microframe - the order the
// manual clock gives. Completions run at DISPATCH_LEVEL, at the completion
// priority the process asked for (km/thread_priority.h).
//
// post: any level up to DISPATCH_LEVEL, never waits for a completion to run;
// it takes the lane's own short lock (host controller plumbing, not a kernel
// object). drain: passive level, never from the lane's own thread. Nothing
// here allocates after construction: posted packets are linked through their
// own bus fields.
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

    // Takes every packet of `first`, then of `second` (both are left empty),
    // for completion in that order, with nothing posted by another thread
    // between them.
    void post(TransferQueue& first, TransferQueue& second);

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
