// Window classes, windows and each window thread's message queue; see
// window_messages.h. One lock guards the classes and windows, each queue has
// its own; no lock is held while a window procedure runs.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/window_queue.h"
#include "platform/win/windows.h"

namespace win::detail {

namespace {

// Keeps window classes and windows in one process-wide registry and gives each thread a queue that
// all its windows share. PostMessageA and sendToWindowThread look the window up, append to its
// owner's queue and wake that thread; neither runs the procedure. GetMessageA and PeekMessageA
// first run the sent messages directly, then hand out a posted one, which the caller passes to
// DispatchMessageA to reach the procedure. A class must be registered before a window is created
// from it, and its windows destroyed before it can be unregistered.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    // Owned by the message, so the sender need not wait. The procedure gets a pointer to these
    // bytes as lParam, valid only until it returns.
    std::vector<uint8_t> data;
};

struct ThreadQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<SentMessage> sent;
    // Kept apart from `posted` so that WM_QUIT comes out only when no matching posted message is
    // left.
    bool quit = false;
    int quitCode = 0;
};

// Everything but userData is set before the window enters the map and stays fixed, so holders read
// it without a lock; userData needs the registry lock.
struct Window {
    HWND handle = nullptr;
    std::string className;
    HINSTANCE instance = nullptr;
    WNDPROC procedure = nullptr;
    std::thread::id owner;
    std::shared_ptr<ThreadQueue> queue;
    LONG_PTR userData = 0;
};

struct ClassEntry {
    WNDCLASSA record;
    std::string name;
    // Raised by CreateWindowExA and lowered by DestroyWindow; UnregisterClassA refuses while it is
    // above zero.
    size_t windows = 0;
};

struct Registry {
    std::mutex lock;
    std::map<std::pair<std::string, HINSTANCE>, ClassEntry> classes;
    std::map<HWND, std::shared_ptr<Window>> windows;
    // The first window gets 0x10000, the next 0x10001. Handles of destroyed windows are not
    // reused, so a stale one finds nothing rather than a newer window.
    uintptr_t nextWindow = 0x10000;
    ATOM nextAtom = 0xC000;
};

Registry& registry() {
    static Registry* const instance = new Registry;  // windows may outlive static destruction order
    return *instance;
}

std::shared_ptr<ThreadQueue>& threadQueue() {
    thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    return queue;
}

// Returns a shared owner, so the window stays usable after the lock is dropped, even if it is
// destroyed meanwhile.
std::shared_ptr<Window> findWindow(HWND handle) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto it = r.windows.find(handle);
    return it == r.windows.end() ? nullptr : it->second;
}

// Runs what was sent to the calling thread's windows, each once, in order.
void runSent(ThreadQueue& queue, std::unique_lock<std::mutex>& guard) {
    while (!queue.sent.empty()) {
        // Taken off the queue before the lock is dropped, so a procedure that runs its own message
        // loop cannot run the same message again.
        SentMessage sent = std::move(queue.sent.front());
        queue.sent.pop_front();
        // The procedure may post, send or fetch messages, which locks this same non-recursive
        // mutex.
        guard.unlock();
        if (const std::shared_ptr<Window> window = findWindow(sent.window))
            window->procedure(sent.window, sent.message, sent.wParam, reinterpret_cast<LPARAM>(sent.data.data()));
        guard.lock();
    }
}

bool ownsWindow(HWND window) {
    if (!window) return true;
    const std::shared_ptr<Window> found = findWindow(window);
    return found && found->owner == std::this_thread::get_id();
}

// The first posted message for `window` (any of the thread's when null).
bool takePosted(ThreadQueue& queue, HWND window, bool remove, MSG& out) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        // Skipped messages keep their place: with A, B, A queued and a filter on B, B is taken and
        // both As stay in order.
        if (window && it->hwnd != window) continue;
        out = *it;
        if (remove) queue.posted.erase(it);
        return true;
    }
    if (!queue.quit) return false;
    // Quit belongs to the thread, not to a window, so it is reported whatever the filter. A peek
    // without removal leaves it pending.
    out = MSG{nullptr, WM_QUIT, WPARAM(queue.quitCode), 0, 0, {0, 0}};
    if (remove) queue.quit = false;
    return true;
}

}  // namespace

// True means queued, not handled: the procedure runs when the owning thread next calls GetMessageA
// or PeekMessageA, even if that thread is the sender.
bool sendToWindowThread(HWND handle, UINT message, WPARAM wParam, std::vector<uint8_t> data) {
    const std::shared_ptr<Window> window = findWindow(handle);
    if (!window) return false;
    {
        std::lock_guard guard(window->queue->lock);
        window->queue->sent.push_back({handle, message, wParam, std::move(data)});
    }
    window->queue->changed.notify_all();
    return true;
}

}  // namespace win::detail

using namespace win::detail;

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto key = std::make_pair(std::string(windowClass->lpszClassName), windowClass->hInstance);
    if (r.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ClassEntry entry{*windowClass, key.first, 0};
    entry.record.lpszClassName = nullptr;  // the caller's string may go; the key keeps the name
    r.classes.emplace(key, std::move(entry));
    SetLastError(ERROR_SUCCESS);
    // The atom is not recorded; CreateWindowExA and UnregisterClassA find a class by name and
    // instance.
    return r.nextAtom++;
}

BOOL UnregisterClassA(const char* className, HINSTANCE instance) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto it = r.classes.find({className, instance});
    if (it == r.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (it->second.windows) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    r.classes.erase(it);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HWND CreateWindowExA(DWORD, const char* className, const char*, DWORD, int, int, int, int, HWND, HMENU,
                     HINSTANCE instance, void*) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Registry& r = registry();
    auto window = std::make_shared<Window>();
    {
        std::lock_guard guard(r.lock);
        const auto it = r.classes.find({className, instance});
        if (it == r.classes.end()) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        // Counted under the same lock as the lookup, so the class cannot be unregistered in
        // between.
        ++it->second.windows;
        window->handle = reinterpret_cast<HWND>(r.nextWindow++);
        window->className = className;
        window->instance = instance;
        window->procedure = it->second.record.lpfnWndProc;
        window->owner = std::this_thread::get_id();
        // The window shares ownership of the queue, so other threads can still post to it after
        // the creating thread has ended.
        window->queue = threadQueue();
        r.windows.emplace(window->handle, window);
    }
    SetLastError(ERROR_SUCCESS);
    return window->handle;
}

BOOL DestroyWindow(HWND handle) {
    const std::shared_ptr<Window> window = findWindow(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Delivered while the window is still registered and with no lock held, so the procedure can
    // still use the handle, for example to read its user data.
    window->procedure(handle, WM_DESTROY, 0, 0);
    Registry& r = registry();
    {
        std::lock_guard guard(r.lock);
        r.windows.erase(handle);
        const auto it = r.classes.find({window->className, window->instance});
        if (it != r.classes.end()) --it->second.windows;
    }
    {
        std::lock_guard guard(window->queue->lock);
        // Purged after the map entry is gone, so new lookups already fail. A sender that found the
        // window earlier may still append; runSent and DispatchMessageA look the handle up again
        // and drop such a message.
        std::erase_if(window->queue->posted, [handle](const MSG& m) { return m.hwnd == handle; });
        std::erase_if(window->queue->sent, [handle](const SentMessage& m) { return m.window == handle; });
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL IsWindow(HWND window) { return findWindow(window) ? TRUE : FALSE; }

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

LONG_PTR SetWindowLongPtrA(HWND handle, int index, LONG_PTR value) {
    const std::shared_ptr<Window> window = findWindow(handle);
    if (!window || index != GWLP_USERDATA) {
        SetLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Taken only now because findWindow locks the same mutex and would deadlock if it were already
    // held.
    std::lock_guard guard(registry().lock);
    const LONG_PTR previous = window->userData;
    window->userData = value;
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongPtrA(HWND handle, int index) {
    const std::shared_ptr<Window> window = findWindow(handle);
    if (!window || index != GWLP_USERDATA) {
        SetLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard guard(registry().lock);
    SetLastError(ERROR_SUCCESS);
    return window->userData;
}

// Returns -1 for bad arguments, 0 for WM_QUIT and 1 otherwise, so a loop that tests only for
// non-zero would keep running on an error.
BOOL GetMessageA(MSG* message, HWND window, UINT, UINT) {
    if (!message || !ownsWindow(window)) {
        SetLastError(message ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadQueue& queue = *threadQueue();
    std::unique_lock guard(queue.lock);
    for (;;) {
        runSent(queue, guard);
        if (takePosted(queue, window, true, *message)) break;
        // Any post, send or quit wakes this, perhaps with nothing for the filter, so the loop
        // repeats both steps. The lock is held from the last check into the wait, so no wake-up is
        // lost.
        queue.changed.wait(guard);
    }
    SetLastError(ERROR_SUCCESS);
    return message->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageA(MSG* message, HWND window, UINT, UINT, UINT removeMessage) {
    if (!message || !ownsWindow(window)) {
        SetLastError(message ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadQueue& queue = *threadQueue();
    std::unique_lock guard(queue.lock);
    runSent(queue, guard);
    // Set after runSent, since a procedure may have changed the thread's last error.
    SetLastError(ERROR_SUCCESS);
    return takePosted(queue, window, (removeMessage & PM_REMOVE) != 0, *message) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* message) {
    if (!message) return 0;
    const std::shared_ptr<Window> window = findWindow(message->hwnd);
    // Procedures run only on the thread that created the window. WM_QUIT carries a null handle,
    // finds no window and ends here too.
    if (!window || window->owner != std::this_thread::get_id()) return 0;
    return window->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// lParam is queued as a plain number; if it is a pointer, its target must stay alive until the
// message is handled.
BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::shared_ptr<Window> window = findWindow(handle);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard guard(window->queue->lock);
        window->queue->posted.push_back({handle, message, wParam, lParam, 0, {0, 0}});
    }
    window->queue->changed.notify_all();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Marks the calling thread's queue, so call it on the thread whose loop should end.
void PostQuitMessage(int exitCode) {
    ThreadQueue& queue = *threadQueue();
    {
        std::lock_guard guard(queue.lock);
        queue.quit = true;
        queue.quitCode = exitCode;
    }
    queue.changed.notify_all();
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "Error", text ? text : "");
    std::fflush(stderr);
    // The low four bits select the buttons: 0x24 & 0xF is 4, MB_YESNO, which answers IDYES without
    // waiting for anyone.
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}
