// File objects of this process's kernel. Each device node the manager
// announces gets a gate: the top of its stack while it is present. Files
// hold their node's gate; the removal listener shuts it, so nothing is sent
// to a stack that is being torn down. The link's lock is never held while an
// IRP travels: the driver may make the bus re-enumerate, and the listener
// then takes the lock on this same thread.
#include "platform/win/local_link.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "platform/win/ascii.h"

namespace win {

namespace {

NTSTATUS signalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Request {
    UCHAR major = IRP_MJ_CREATE;
    ULONG ioControlCode = 0;
    void* input = nullptr;
    ULONG inputLength = 0;
    void* output = nullptr;
    ULONG outputLength = 0;
};

Request plain(UCHAR major) {
    Request request;
    request.major = major;
    return request;
}

// One request on the file, sent to the top of the stack and waited for.
NTSTATUS send(PDEVICE_OBJECT top, FILE_OBJECT& file, const Request& request, ULONG_PTR& information) {
    information = 0;
    PIRP irp = IoAllocateIrp(CCHAR(top->StackSize + 1), FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->RequestorMode = UserMode;
    irp->UserBuffer = request.output;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetNextIrpStackLocation(irp);  // the link's own location, for its completion routine
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.major;
    next->FileObject = &file;
    if (request.major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
        next->Parameters.DeviceIoControl.Type3InputBuffer = request.input;
        next->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
        next->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
    }
    IoSetCompletionRoutine(irp, signalAndKeep, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// A present device node: the top of its stack until it starts to leave.
struct Gate {
    PDEVICE_OBJECT top = nullptr;
    std::atomic<bool> gone{false};
};

// A file object and what it was opened on. The close request goes when the
// last reference goes (a request still in flight on another thread holds one).
struct File {
    FILE_OBJECT object{};
    std::u16string name;
    std::shared_ptr<Gate> gate;
    bool opened = false;

    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (!opened || gate->gone.load()) return;
        ULONG_PTR information;
        send(gate->top, object, plain(IRP_MJ_CLOSE), information);
    }
};

const char processToken = 0;

}  // namespace

struct LocalKernelLink::State {
    explicit State(pnp::Manager& m) : manager(m) {}

    pnp::Manager& manager;
    uint64_t listener = 0;
    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<Gate>> gates;  // by instance id
    std::map<uint64_t, std::shared_ptr<File>> files;
    uint64_t nextFile = 1;

    void nodeChanged(const pnp::DeviceNode& node, bool arrived) {
        std::lock_guard guard(lock);
        if (arrived) {
            if (!node.functionDevice || gates.count(node.instanceId)) return;
            auto gate = std::make_shared<Gate>();
            gate->top = node.functionDevice;
            gates.emplace(node.instanceId, std::move(gate));
            return;
        }
        auto it = gates.find(node.instanceId);
        if (it == gates.end()) return;
        it->second->gone.store(true);
        gates.erase(it);
    }

    std::shared_ptr<File> find(uint64_t file) const {
        std::lock_guard guard(lock);
        auto it = files.find(file);
        return it == files.end() ? nullptr : it->second;
    }
};

LocalKernelLink::LocalKernelLink(pnp::Manager& manager) : state_(std::make_unique<State>(manager)) {
    State* state = state_.get();
    state_->listener = manager.addNodeListener(
        [state](const pnp::DeviceNode& node, bool arrived) { state->nodeChanged(node, arrived); });
}

LocalKernelLink::~LocalKernelLink() {
    state_->manager.removeNodeListener(state_->listener);
    std::map<uint64_t, std::shared_ptr<File>> files;
    {
        std::lock_guard guard(state_->lock);
        files.swap(state_->files);
    }
    files.clear();  // their close requests go now
}

const void* LocalKernelLink::thisProcess() { return &processToken; }

NTSTATUS LocalKernelLink::listInterfaces(const GUID* category, std::vector<PublishedInterface>& out) {
    out.clear();
    try {
        for (const pnp::DeviceInterface& entry : state_->manager.interfaces(category))
            if (entry.enabled) out.push_back({entry.category, entry.symbolicLink, entry.instanceId, entry.serviceName});
    } catch (const std::bad_alloc&) {
        out.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS LocalKernelLink::create(const std::string& symbolicLink, uint64_t& file) {
    return createFor(symbolicLink, thisProcess(), file);
}

NTSTATUS LocalKernelLink::createFor(const std::string& symbolicLink, const void* ownerProcess, uint64_t& file) {
    file = 0;
    try {
        std::optional<pnp::DeviceInterface> target;
        for (const pnp::DeviceInterface& entry : state_->manager.interfaces())
            if (entry.enabled && detail::equalsIgnoringCase(entry.symbolicLink, symbolicLink)) target = entry;
        if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;

        auto opened = std::make_shared<File>();
        {
            std::lock_guard guard(state_->lock);
            auto it = state_->gates.find(target->instanceId);
            // Listed but not (or no longer) started: there is no stack to open it on.
            if (it == state_->gates.end()) return STATUS_DEVICE_NOT_CONNECTED;
            opened->gate = it->second;
        }
        opened->name.assign(target->referenceString.begin(), target->referenceString.end());
        RtlInitUnicodeString(&opened->object.FileName, opened->name.c_str());
        opened->object.DeviceObject = opened->gate->top;
        opened->object.ownerProcess = const_cast<void*>(ownerProcess);

        ULONG_PTR information;
        const NTSTATUS status = send(opened->gate->top, opened->object, plain(IRP_MJ_CREATE), information);
        // A create the driver refused leaves no file to close.
        if (!NT_SUCCESS(status)) return status;
        opened->opened = true;
        std::lock_guard guard(state_->lock);
        file = state_->nextFile++;
        state_->files.emplace(file, std::move(opened));
        return status;
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS LocalKernelLink::deviceControl(uint64_t file, uint32_t ioControlCode, std::span<const uint8_t> input,
                                        std::span<uint8_t> output, uint32_t& bytesReturned) {
    bytesReturned = 0;
    std::shared_ptr<File> target = state_->find(file);
    if (!target) return STATUS_INVALID_HANDLE;
    if (target->gate->gone.load()) return STATUS_DEVICE_NOT_CONNECTED;
    try {
        // The driver gets its own copy of the input: it may write to it, the caller's stays as it was.
        std::vector<uint8_t> in(input.begin(), input.end());
        Request request;
        request.major = IRP_MJ_DEVICE_CONTROL;
        request.ioControlCode = ioControlCode;
        request.input = in.empty() ? nullptr : in.data();
        request.inputLength = ULONG(in.size());
        request.output = output.empty() ? nullptr : output.data();
        request.outputLength = ULONG(output.size());
        ULONG_PTR information = 0;
        const NTSTATUS status = send(target->gate->top, target->object, request, information);
        // A driver that claims more than the buffer holds is believed only that far.
        bytesReturned = uint32_t(std::min<ULONG_PTR>(information, output.size()));
        return status;
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS LocalKernelLink::close(uint64_t file) {
    std::shared_ptr<File> target;
    {
        std::lock_guard guard(state_->lock);
        auto it = state_->files.find(file);
        if (it == state_->files.end()) return STATUS_INVALID_HANDLE;
        target = std::move(it->second);
        state_->files.erase(it);
    }
    target.reset();  // the close request, unless a request in flight holds it a little longer
    return STATUS_SUCCESS;
}

size_t LocalKernelLink::openFiles() const {
    std::lock_guard guard(state_->lock);
    return state_->files.size();
}

}  // namespace win

namespace win {

namespace {

class ManagerInterfaceWatch final : public InterfaceWatch {
public:
    ManagerInterfaceWatch(pnp::Manager& manager, InterfaceChangeHandler handler)
        : manager_(manager),
          id_(manager.addInterfaceListener(
              [handler = std::move(handler)](const pnp::DeviceInterface& changed, bool arrived) {
                  handler(InterfaceChange{arrived, changed.category, changed.symbolicLink});
              })) {}
    ~ManagerInterfaceWatch() override { manager_.removeInterfaceListener(id_); }

private:
    pnp::Manager& manager_;
    uint64_t id_;
};

}  // namespace

std::unique_ptr<InterfaceWatch> LocalKernelLink::watchInterfaces(InterfaceChangeHandler handler) {
    try {
        return std::make_unique<ManagerInterfaceWatch>(state_->manager, std::move(handler));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace win
