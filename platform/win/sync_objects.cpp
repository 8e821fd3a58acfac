// Events, threads and the wait on them. Both are kernel objects: an event's
// body starts with a KEVENT, a thread's holds the event that is set when it
// ends, so one wait serves both. An event the host's kernel asks for gets an
// eventfd, and a thread that sets the event whenever the host writes to it,
// at the priority a time-critical thread gets. A thread holds a reference to
// its own object while it runs, so closing its handle early leaves it
// running, as on the system.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/ipc/client_process.h"
#include "platform/km/object.h"
#include "platform/win/handle_table.h"
#include "platform/win/thread_priority.h"
#include "platform/win/windows.h"

namespace {

using win::detail::HandleKind;
using win::detail::ObjectHandle;

pid_t currentThreadId() { return pid_t(::syscall(SYS_gettid)); }

struct ThreadBody {
    KEVENT ended;
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<pid_t> threadId{0};
    pthread_t thread{};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    std::mutex priorityLock;
    int level = THREAD_PRIORITY_NORMAL;
    km::ThreadPriority granted;
};

// The calling thread's own object, for the pseudo handle; made on first use
// for threads this platform did not start.
thread_local ThreadBody* ownBody = nullptr;
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

void destroyThread(PVOID body) { static_cast<ThreadBody*>(body)->~ThreadBody(); }

struct OwnThread {
    ThreadBody* body = nullptr;
    ~OwnThread() {
        if (body) ObDereferenceObject(body);
    }
};
thread_local OwnThread adopted;

ThreadBody* currentThreadBody() {
    if (ownBody) return ownBody;
    PVOID memory = km::ob::create(*PsThreadType, sizeof(ThreadBody), destroyThread);
    if (!memory) return nullptr;
    auto* body = new (memory) ThreadBody;
    KeInitializeEvent(&body->ended, NotificationEvent, FALSE);
    body->thread = pthread_self();
    body->threadId.store(currentThreadId());
    adopted.body = body;
    ownBody = body;
    return body;
}

std::shared_ptr<ObjectHandle> lookupKind(HANDLE handle, HandleKind kind) {
    return std::static_pointer_cast<ObjectHandle>(win::detail::lookupHandle(handle, kind));
}

// The thread a handle names, the pseudo handle included; referenced while the caller holds `keep`.
ThreadBody* threadOf(HANDLE handle, std::shared_ptr<ObjectHandle>& keep) {
    if (handle == kCurrentThread) return currentThreadBody();
    keep = lookupKind(handle, HandleKind::Thread);
    return keep ? static_cast<ThreadBody*>(keep->body) : nullptr;
}

void* runThread(void* argument) {
    auto* body = static_cast<ThreadBody*>(argument);
    ownBody = body;
    body->threadId.store(currentThreadId());
    body->threadId.notify_all();
    const DWORD code = body->start(body->parameter);
    body->exitCode.store(code);
    KeSetEvent(&body->ended, IO_NO_INCREMENT, FALSE);
    ownBody = nullptr;
    ObDereferenceObject(body);
    return nullptr;
}

// An event another process sets through its eventfd: the relay thread waits
// on the descriptor and sets the event once for each write. The writes may
// come faster than the relay is scheduled, and one read then returns them
// all: an auto-reset event is set for each in turn, once a waiter took the
// one before, so that a waiter that keeps up sees one wake per signal, as it
// would where the signaller sets the event itself (an ASIO host's halves go
// by one per wake). A manual-reset event is simply set.
struct EventRelay {
    int descriptor = -1;
    int stop = -1;
    std::thread thread;
};

struct EventBody {
    KEVENT event;  // first: the kernel takes the body for a KEVENT
    std::mutex lock;
    EventRelay* relay = nullptr;
};

// Waits until a waiter took the event's last setting; false when the relay is to stop meanwhile.
bool takenOrStopped(EventBody* body, int stop) {
    pollfd wait{stop, POLLIN, 0};
    // Short naps first: a half-buffer lasts a millisecond or so.
    timespec nap{0, 50 * 1000};
    while (KeReadStateEvent(&body->event) != 0) {
        const int ready = ::ppoll(&wait, 1, &nap, nullptr);
        if (ready > 0) return false;
        if (ready < 0 && errno != EINTR) return false;
        nap.tv_nsec = std::min<long>(nap.tv_nsec * 2, 1000 * 1000);
    }
    return true;
}

void raiseRelay();

void relayEvents(EventBody* body, int descriptor, int stop) {
    raiseRelay();
    pollfd waits[2] = {{descriptor, POLLIN, 0}, {stop, POLLIN, 0}};
    const bool autoReset = body->event.Header.kind == DISPATCHER_HEADER::Kind::SynchronizationEvent;
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents) return;
        uint64_t count = 0;
        if (::read(descriptor, &count, sizeof count) != sizeof count) continue;
        if (!autoReset) count = std::min<uint64_t>(count, 1);
        for (uint64_t i = 0; i < count; ++i) {
            if (autoReset && !takenOrStopped(body, stop)) return;
            KeSetEvent(&body->event, IO_NO_INCREMENT, FALSE);
        }
    }
}

void destroyEvent(PVOID memory) {
    auto* body = static_cast<EventBody*>(memory);
    if (EventRelay* relay = body->relay) {
        // The last reference may go while the host still writes: the relay
        // stops first, then its descriptors close.
        const uint64_t one = 1;
        while (::write(relay->stop, &one, sizeof one) < 0 && errno == EINTR) {}
        relay->thread.join();
        ::close(relay->descriptor);
        ::close(relay->stop);
        delete relay;
    }
    body->~EventBody();
}

// A new descriptor for the event's eventfd, made with its relay on first use; -1 when it cannot be.
int eventDescriptorOf(HANDLE handle) {
    std::shared_ptr<ObjectHandle> entry = lookupKind(handle, HandleKind::Event);
    if (!entry) return -1;
    auto* body = static_cast<EventBody*>(entry->body);
    std::lock_guard guard(body->lock);
    if (!body->relay) {
        auto* relay = new (std::nothrow) EventRelay;
        if (!relay) return -1;
        relay->descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        relay->stop = ::eventfd(0, EFD_CLOEXEC);
        try {
            if (relay->descriptor < 0 || relay->stop < 0) throw std::bad_alloc();
            relay->thread = std::thread(relayEvents, body, relay->descriptor, relay->stop);
        } catch (...) {
            if (relay->descriptor >= 0) ::close(relay->descriptor);
            if (relay->stop >= 0) ::close(relay->stop);
            delete relay;
            return -1;
        }
        body->relay = relay;
    }
    return ::fcntl(body->relay->descriptor, F_DUPFD_CLOEXEC, 0);
}

const bool eventSourceInstalled = (ipc::setEventDescriptorSource(eventDescriptorOf), true);

HANDLE insertObject(HandleKind kind, PVOID body) {
    std::shared_ptr<ObjectHandle> entry;
    try {
        entry = std::make_shared<ObjectHandle>(kind, body);
    } catch (const std::bad_alloc&) {
        ObDereferenceObject(body);
        return nullptr;
    }
    return win::detail::insertHandle(std::move(entry));
}

// Scheduling of other threads -------------------------------------------------------------

bool systemSetRealTime(pthread_t thread, int priority) {
    sched_param wanted{};
    wanted.sched_priority = priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &wanted) == 0;
}

bool systemSetNormal(pthread_t thread) {
    sched_param normal{};
    return pthread_setschedparam(thread, SCHED_OTHER, &normal) == 0;
}

bool systemSetNice(pid_t threadId, int nice) { return ::setpriority(PRIO_PROCESS, id_t(threadId), nice) == 0; }

int systemRealTimeLimit() { return km::systemSchedulingCalls().realTimeLimit(); }

constexpr win::ThreadSchedulingCalls kSystemCalls{systemSetRealTime, systemSetNormal, systemSetNice,
                                                  systemRealTimeLimit};
std::atomic<const win::ThreadSchedulingCalls*> schedulingCalls{&kSystemCalls};

// Real-time scheduling for a time-critical thread, if the system grants it.
std::optional<km::ThreadPriority> realTimeFor(const win::ThreadSchedulingCalls& calls, pthread_t thread) {
    const int limit = calls.realTimeLimit();
    for (const int priority : {km::kRealTimePriority, limit}) {
        if (priority < 1 || priority > km::kRealTimePriority) continue;
        if (calls.setRealTime(thread, priority)) return km::ThreadPriority{km::PriorityKind::RealTime, priority};
        if (priority == limit) break;
    }
    return std::nullopt;
}

// What the system grants for the level, tried in the host's order.
km::ThreadPriority applyLevel(const win::ThreadSchedulingCalls& calls, ThreadBody& body, int level) {
    const pid_t id = body.threadId.load();
    if (level == THREAD_PRIORITY_TIME_CRITICAL) {
        if (const std::optional<km::ThreadPriority> granted = realTimeFor(calls, body.thread)) return *granted;
    }
    if (body.granted.kind == km::PriorityKind::RealTime) (void)calls.setNormal(body.thread);
    if (level == THREAD_PRIORITY_TIME_CRITICAL || level == THREAD_PRIORITY_HIGHEST ||
        level == THREAD_PRIORITY_ABOVE_NORMAL) {
        if (calls.setNice(id, km::kRaisedNice)) return {km::PriorityKind::Raised, km::kRaisedNice};
    }
    if (body.granted.kind == km::PriorityKind::Raised) (void)calls.setNice(id, 0);
    return {km::PriorityKind::Normal, 0};
}

// The relay stands in for the host's kernel setting the event itself, which
// wakes a waiter at once; the waiter may be a time-critical thread (an ASIO
// driver's worker, with a half-buffer to fill), and must not wait for its
// relay behind normal threads. So the relay, on its own thread, takes what a
// time-critical thread would get. It only reads and sets, and sleeps between.
void raiseRelay() {
    const win::ThreadSchedulingCalls& calls = *schedulingCalls.load();
    if (realTimeFor(calls, pthread_self())) return;
    (void)calls.setNice(currentThreadId(), km::kRaisedNice);
}

bool validLevel(int level) {
    switch (level) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL: return true;
        default: return false;
    }
}

size_t defaultStackBytes() {
    pthread_attr_t attributes;
    size_t bytes = 8u << 20;
    if (pthread_attr_init(&attributes) == 0) {
        (void)pthread_attr_getstacksize(&attributes, &bytes);
        pthread_attr_destroy(&attributes);
    }
    return bytes;
}

}  // namespace

// Events ------------------------------------------------------------------------------------

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    (void)eventSourceInstalled;
    PVOID body = km::ob::create(*ExEventObjectType, sizeof(EventBody), destroyEvent);
    if (!body) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* event = &(new (body) EventBody)->event;
    KeInitializeEvent(event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    HANDLE handle = insertObject(HandleKind::Event, body);
    SetLastError(handle ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

BOOL SetEvent(HANDLE event) {
    std::shared_ptr<ObjectHandle> entry = lookupKind(event, HandleKind::Event);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    KeSetEvent(static_cast<PKEVENT>(entry->body), IO_NO_INCREMENT, FALSE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    std::shared_ptr<ObjectHandle> entry = lookupKind(event, HandleKind::Event);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    KeClearEvent(static_cast<PKEVENT>(entry->body));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // The entry keeps the object alive through the wait, even if the handle is closed meanwhile.
    std::shared_ptr<ObjectHandle> entry = win::detail::lookupObject(handle);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    PKEVENT event = entry->kind == HandleKind::Event ? static_cast<PKEVENT>(entry->body)
                                                     : &static_cast<ThreadBody*>(entry->body)->ended;
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -LONGLONG(milliseconds) * 10'000;
    const NTSTATUS status =
        KeWaitForSingleObject(event, UserRequest, UserMode, FALSE, milliseconds == INFINITE ? nullptr : &timeout);
    SetLastError(ERROR_SUCCESS);
    return status == STATUS_SUCCESS ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// Threads ------------------------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start || (creationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    size_t stackBytes = defaultStackBytes();
    if (creationFlags & STACK_SIZE_PARAM_IS_A_RESERVATION) {
        stackBytes = stackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stackSize;
    } else if (stackSize > stackBytes) {
        stackBytes = stackSize;
    }
    stackBytes = (stackBytes + 4095) / 4096 * 4096;

    PVOID memory = km::ob::create(*PsThreadType, sizeof(ThreadBody), destroyThread);
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* body = new (memory) ThreadBody;
    KeInitializeEvent(&body->ended, NotificationEvent, FALSE);
    body->start = start;
    body->parameter = parameter;
    ObReferenceObject(body);  // the thread's own, dropped as it ends
    HANDLE handle = insertObject(HandleKind::Thread, body);
    if (!handle) {
        ObDereferenceObject(body);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    pthread_attr_t attributes;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&body->thread, &attributes, runThread, body) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        ObDereferenceObject(body);
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Its id, for the priority calls and the caller: known once it runs.
    body->threadId.wait(0);
    if (threadId) *threadId = DWORD(body->threadId.load());
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE GetCurrentThread() { return kCurrentThread; }

DWORD GetCurrentThreadId() { return DWORD(currentThreadId()); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::shared_ptr<ObjectHandle> keep;
    ThreadBody* body = threadOf(thread, keep);
    if (!body || !exitCode) {
        SetLastError(body ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = body->exitCode.load();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    std::shared_ptr<ObjectHandle> keep;
    ThreadBody* body = threadOf(thread, keep);
    if (!body) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!validLevel(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(body->priorityLock);
    body->level = priority;
    // A thread that has ended has no scheduling left to change.
    if (body->exitCode.load() == STILL_ACTIVE) body->granted = applyLevel(*schedulingCalls.load(), *body, priority);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    std::shared_ptr<ObjectHandle> keep;
    ThreadBody* body = threadOf(thread, keep);
    if (!body) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard guard(body->priorityLock);
    SetLastError(ERROR_SUCCESS);
    return body->level;
}

namespace win {

BOOL grantedThreadPriority(HANDLE thread, km::ThreadPriority* granted) {
    std::shared_ptr<ObjectHandle> keep;
    ThreadBody* body = threadOf(thread, keep);
    if (!body || !granted) {
        SetLastError(body ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard guard(body->priorityLock);
    *granted = body->granted;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

const ThreadSchedulingCalls& systemThreadSchedulingCalls() { return kSystemCalls; }

void useThreadSchedulingCalls(const ThreadSchedulingCalls* calls) {
    schedulingCalls.store(calls ? calls : &kSystemCalls);
}

}  // namespace win
