// The two clocks and the process-wide current clock. Both keep due events in
// one intrusive list sorted by (deadline, sequence); there are only ever a few
// timers and one bus schedule, so a list beats a heap and never allocates.
#include "platform/km/clock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/km/irql.h"
#include "platform/km/thread_priority.h"

namespace km {

namespace {

struct EventList {
    ClockEvent* head = nullptr;
    uint64_t nextSequence = 0;

    void insert(ClockEvent& event, Nanoseconds deadline) {
        remove(event);
        event.deadline = deadline;
        event.sequence = nextSequence++;
        event.queued = true;
        ClockEvent** link = &head;
        while (*link && (*link)->deadline <= deadline) link = &(*link)->next;
        event.next = *link;
        *link = &event;
    }

    bool remove(ClockEvent& event) {
        if (!event.queued) return false;
        for (ClockEvent** link = &head; *link; link = &(*link)->next) {
            if (*link == &event) {
                *link = event.next;
                event.next = nullptr;
                event.queued = false;
                return true;
            }
        }
        return false;
    }

    ClockEvent* popDue(Nanoseconds time) {
        if (!head || head->deadline > time) return nullptr;
        ClockEvent* event = head;
        head = event->next;
        event->next = nullptr;
        event->queued = false;
        return event;
    }
};

void run(ClockEvent& event) {
    AtDispatchLevel level;
    if (event.routine) event.routine(event, event.context);
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

// Manual ------------------------------------------------------------------------

struct ManualClock::State {
    mutable std::mutex mutex;
    std::mutex advancing;  // one thread moves time at a time
    Nanoseconds now = 0;
    Nanoseconds stalled = 0;
    EventList events;
    // Under mutex: threads taking part, and how many of them wait right now.
    int participants = 0;
    int waiting = 0;
};

namespace {

// What the calling thread is to a manual clock: it takes part in at most one
// at a time, and its participation and its waits nest.
struct ThreadRole {
    ManualClock* clock = nullptr;
    int participation = 0;
    int waits = 0;
};
thread_local ThreadRole role;

}  // namespace

ManualClock::Participant::Participant(ManualClock& clock) : clock_(clock) {
    if (role.participation > 0 && role.clock != &clock)
        bugCheck("ManualClock::Participant", "a thread takes part in two manual clocks");
    if (role.participation++ > 0) return;
    role.clock = &clock;
    std::lock_guard lock(clock.state_->mutex);
    ++clock.state_->participants;
    if (role.waits > 0) ++clock.state_->waiting;
}

ManualClock::Participant::~Participant() {
    if (--role.participation > 0) return;
    {
        std::lock_guard lock(clock_.state_->mutex);
        --clock_.state_->participants;
        if (role.waits > 0) --clock_.state_->waiting;
    }
    role.clock = nullptr;
    wakeWaiters();  // the others may be all that wait now
}

ManualClock::Waiting::Waiting(ManualClock& clock) : clock_(clock) {
    if (role.waits++ > 0 || role.clock != &clock) return;
    counted_ = true;
    {
        std::lock_guard lock(clock.state_->mutex);
        ++clock.state_->waiting;
    }
    wakeWaiters();
}

ManualClock::Waiting::~Waiting() {
    --role.waits;
    if (!counted_) return;
    std::lock_guard lock(clock_.state_->mutex);
    if (!released_) --clock_.state_->waiting;  // a released wait was counted out by its signaller
}

void ManualClock::Waiting::release() {
    if (!counted_) return;
    std::lock_guard lock(clock_.state_->mutex);
    if (released_) return;
    released_ = true;
    --clock_.state_->waiting;
}

bool ManualClock::Waiting::waitAgain() {
    if (!counted_) return false;
    std::lock_guard lock(clock_.state_->mutex);
    if (!released_) return false;
    released_ = false;
    ++clock_.state_->waiting;
    return true;
}

bool ManualClock::mayPassTime() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting == state_->participants;
}

bool ManualClock::participantsAllWait() const {
    std::lock_guard lock(state_->mutex);
    return state_->participants > 0 && state_->waiting == state_->participants;
}

bool ManualClock::runNextEventForWaiter() { return mayPassTime() && runNextEvent(); }

ManualClock::ManualClock() : state_(std::make_unique<State>()) {}
ManualClock::~ManualClock() = default;

Nanoseconds ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void ManualClock::schedule(ClockEvent& event, Nanoseconds deadline) {
    std::lock_guard lock(state_->mutex);
    state_->events.insert(event, deadline);
}

bool ManualClock::cancel(ClockEvent& event) {
    std::lock_guard lock(state_->mutex);
    return state_->events.remove(event);
}

void ManualClock::stall(Nanoseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->stalled += duration;
}

Nanoseconds ManualClock::stalled() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalled;
}

void ManualClock::advance(Nanoseconds duration) { advanceTo(now() + duration); }

void ManualClock::advanceTo(Nanoseconds time) {
    std::lock_guard advancing(state_->advancing);
    for (;;) {
        ClockEvent* due;
        {
            std::lock_guard lock(state_->mutex);
            due = state_->events.popDue(time);
            if (!due) {
                if (time > state_->now) state_->now = time;
                break;
            }
            if (due->deadline > state_->now) state_->now = due->deadline;
        }
        wakeWaiters();
        run(*due);
    }
    wakeWaiters();
}

bool ManualClock::runNextEvent() {
    std::unique_lock advancing(state_->advancing, std::try_to_lock);
    if (!advancing.owns_lock()) return false;
    ClockEvent* due;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->events.head) return false;
        due = state_->events.popDue(state_->events.head->deadline);
        if (due->deadline > state_->now) state_->now = due->deadline;
    }
    wakeWaiters();
    run(*due);
    wakeWaiters();
    return true;
}

// Real --------------------------------------------------------------------------

struct RealClock::State {
    static constexpr Nanoseconds kAwake = -1;
    static constexpr Nanoseconds kNever = INT64_MAX;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    EventList events;
    // The deadline the clock thread sleeps until (kNever: no event), or
    // kAwake while it runs events and will look at the list again anyway.
    Nanoseconds sleepingUntil = kAwake;
    bool stopping = false;
    std::thread thread;

    Nanoseconds now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }

    // Runs what is due, then sleeps until the earliest deadline or until an
    // earlier event is scheduled - never on a fixed period: the thread wakes
    // as often as its users schedule, no more.
    void loop() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            const Nanoseconds time = now();
            if (ClockEvent* due = events.popDue(time)) {
                lock.unlock();
                run(*due);
                lock.lock();
                continue;
            }
            sleepingUntil = events.head ? events.head->deadline : kNever;
            if (events.head)
                changed.wait_until(lock, start + std::chrono::nanoseconds(events.head->deadline));
            else
                changed.wait(lock);
            sleepingUntil = kAwake;
        }
    }
};

RealClock::RealClock() : state_(std::make_unique<State>()) {
    state_->thread = std::thread([s = state_.get()] {
        pthread_setname_np(pthread_self(), "km-clock");  // named for per-thread accounts (bench/host_cpu.sh -t)
        takeCompletionPriority();                        // microframes, timers and DPCs run here
        s->loop();
    });
}

RealClock::~RealClock() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

Nanoseconds RealClock::now() const { return state_->now(); }

void RealClock::schedule(ClockEvent& event, Nanoseconds deadline) {
    bool sooner;
    {
        std::lock_guard lock(state_->mutex);
        state_->events.insert(event, deadline);
        // Later than the thread's alarm: it finds the event when it wakes.
        // (A moved event that was the head only makes it wake early once.)
        sooner = deadline < state_->sleepingUntil;
    }
    if (sooner) state_->changed.notify_one();
}

bool RealClock::cancel(ClockEvent& event) {
    std::lock_guard lock(state_->mutex);
    return state_->events.remove(event);
}

void RealClock::stall(Nanoseconds duration) {
    const Nanoseconds until = now() + duration;
    while (now() < until) {}
}

// Current clock -----------------------------------------------------------------

Clock& clock() {
    if (Clock* c = installed.load(std::memory_order_acquire)) return *c;
    static RealClock real;
    Clock* expected = nullptr;
    installed.compare_exchange_strong(expected, &real);
    return *installed.load(std::memory_order_acquire);
}

ClockScope::ClockScope(Clock& c) : previous_(installed.exchange(&c)) {}
ClockScope::~ClockScope() { installed.store(previous_); }

}  // namespace km
