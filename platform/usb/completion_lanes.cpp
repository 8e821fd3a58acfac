// The completion lane; see completion_lanes.h.
#include "platform/usb/completion_lanes.h"

#include <pthread.h>

#include <initializer_list>

#include "platform/km/thread_priority.h"

namespace usb::detail {

// Finished packets pass through post() to one callback, either inline on the posting thread or on
// a worker that takes the whole queue as a batch and completes it with the mutex released. posted_
// and completed_ count packets under that mutex, which is how drain() knows when its share is
// done.
CompletionLane::CompletionLane(bool threaded, Complete complete, void* context)
    : complete_(complete), context_(context), threaded_(threaded) {
    if (threaded_)
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "usb-lane");  // named for per-thread accounts
            km::takeCompletionPriority();
            run();
        });
}

CompletionLane::~CompletionLane() {
    if (!threaded_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void CompletionLane::post(TransferQueue& first, TransferQueue& second) {
    if (!threaded_) {
        while (PIRP irp = first.pop()) complete_(irp, context_);
        while (PIRP irp = second.pop()) complete_(irp, context_);
        return;
    }
    // Counted before the appends, which leave both source queues empty.
    uint64_t count = 0;
    for (const TransferQueue* irps : {&first, &second})
        for (PIRP irp = irps->front(); irp; irp = TransferQueue::after(irp)) ++count;
    if (count == 0) return;
    {
        std::lock_guard lock(mutex_);
        queue_.append(first);
        queue_.append(second);
        posted_ += count;
    }
    work_.notify_one();
}

void CompletionLane::drain() {
    if (!threaded_) return;
    std::unique_lock lock(mutex_);
    // If posted_ is 5 here, the wait ends when completed_ reaches 5, even if later posts have
    // raised posted_ to 9.
    const uint64_t target = posted_;
    progress_.wait(lock, [&] { return completed_ >= target; });
}

void CompletionLane::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // stopping_ alone does not end the loop, so packets queued before destruction still
        // complete.
        if (queue_.empty()) return;  // stopping, nothing left
        TransferQueue batch;
        batch.append(queue_);
        lock.unlock();
        uint64_t count = 0;
        while (PIRP irp = batch.pop()) {
            complete_(irp, context_);
            ++count;
        }
        lock.lock();
        // Added only after the batch's callbacks have returned, so drain() cannot return while one
        // is running.
        completed_ += count;
        progress_.notify_all();
    }
}

}  // namespace usb::detail
