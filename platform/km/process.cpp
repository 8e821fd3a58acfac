// This process as a requesting process, and the thread's attachment; see process.h.
#include "platform/km/process.h"

#include <sys/mman.h>

#include <atomic>

namespace km {

namespace {

std::atomic<HandleResolver> resolver{nullptr};
std::atomic<size_t> views{0};
// Null means the thread is not attached, and currentProcess then falls back to thisProcess.
thread_local Process* attached = nullptr;

class ThisProcess final : public Process {
public:
    void* mapView(int memoryFile, SIZE_T fileOffset, SIZE_T bytes) override {
        void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFile, off_t(fileOffset));
        // mmap reports failure as MAP_FAILED, not null, so it is translated into the null that
        // mapView promises and the view is not counted.
        if (view == MAP_FAILED) return nullptr;
        views.fetch_add(1);
        return view;
    }
    void unmapView(void* address, SIZE_T bytes) override {
        if (::munmap(address, bytes) == 0) views.fetch_sub(1);
    }
    NTSTATUS referenceObjectByHandle(HANDLE handle, PVOID* object) override {
        // Loaded once, so the null check and the call use the same pointer even if
        // setHandleResolver runs in between.
        HandleResolver resolve = resolver.load();
        return resolve ? resolve(handle, object) : STATUS_INVALID_HANDLE;
    }
};

}  // namespace

Process& thisProcess() {
    static ThisProcess* instance = new ThisProcess;  // outlives static destructors that may still unmap
    return *instance;
}

Process* currentProcess() { return attached ? attached : &thisProcess(); }

void setHandleResolver(HandleResolver r) { resolver.store(r); }

// The initialiser saves the outer attachment before the body overwrites it. Only the address is
// kept, so `process` must outlive the scope.
AttachedProcess::AttachedProcess(Process& process) : previous_(attached) { attached = &process; }

// Scopes must end on their own thread, innermost first.
AttachedProcess::~AttachedProcess() { attached = previous_; }

size_t liveViews() { return views.load(); }

}  // namespace km
