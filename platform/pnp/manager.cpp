// Device nodes and their stacks. Requests the manager sends (start, remove,
// set power) are its own packets, completed back to it through a completion
// routine that keeps them, so it can read the status and free them.
//
// Node listeners are called under a lock of their own (never the state lock),
// which also orders them against adding and removing listeners: a listener
// hears each node exactly once as arrived and once as removed.
#include "platform/pnp/manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/km/pool.h"

namespace pnp {

namespace {

std::atomic<Manager*> installed{nullptr};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the packet stays valid
// for sendAndWait to read and free after the event is set.
NTSTATUS keepPacket(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one request to the top of the stack and waits for it.
NTSTATUS sendAndWait(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, LONG powerState = 0) {
    // One location more than the stack needs, because the manager takes one for itself below: a
    // stack of StackSize 2 gets a packet with 3 locations.
    PIRP irp = IoAllocateIrp(CCHAR(top->StackSize + 1), FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A request that no driver in the stack answers comes back with this status unchanged. The
    // port class library's startDevice relies on it and treats STATUS_NOT_SUPPORTED from below as
    // no objection.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetNextIrpStackLocation(irp);  // the manager's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = powerState;
    }
    // The three TRUE values ask for the routine on success, error and cancel alike; were one left
    // out, that outcome could leave the wait below without its signal.
    IoSetCompletionRoutine(irp, keepPacket, &done, TRUE, TRUE, TRUE);
    // The event lives in this stack frame, so a pending request must be waited for without a
    // timeout. The result is then read from the packet, since the call itself may only have said
    // STATUS_PENDING.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Node 3 with the reference "Topology" gives \\?\velmo#node3#, then the category's text, then
// \Topology. Node numbers are not reused, so a link kept from a departed node does not lead to its
// successor.
std::string symbolicLinkFor(uint32_t nodeNumber, const GUID& category, const std::string& reference) {
    return "\\\\?\\velmo#node" + std::to_string(nodeNumber) + "#" + com::toString(category) + "\\" + reference;
}

// Pads to at least four digits: 7 gives USB\DEVICE\0007, while 12345 keeps all five. The longest
// 32-bit number still fits the buffer.
std::string instanceIdFor(uint32_t nodeNumber) {
    char id[32];
    std::snprintf(id, sizeof id, "USB\\DEVICE\\%04u", unsigned(nodeNumber));
    return id;
}

}  // namespace

struct Manager::State {
    // Guards nodes, interfaces, nextNodeNumber and announced. It is not recursive, so it is
    // released before a request goes down a stack or a listener is called: a driver in AddDevice
    // or start may call registerInterface, which takes it again.
    mutable std::mutex lock;
    DRIVER_OBJECT* driver = nullptr;
    std::string serviceName;
    // Owns the characters that registryPathString points to, so it must not be changed or freed
    // while the driver may still read that string.
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
    std::vector<DeviceNode> nodes;
    std::vector<DeviceInterface> interfaces;
    registry::Store* registry = nullptr;
    uint32_t nextNodeNumber = 0;

    // Node listeners and the nodes they have heard of; callLock first, then lock.
    std::recursive_mutex callLock;
    std::vector<std::pair<uint64_t, NodeListener>> nodeListeners;  // callLock
    uint64_t nextListenerId = 1;                                   // callLock
    // Instance ids whose arrival the listeners have been told of. It keeps deviceRemoved from
    // reporting a node that was never announced, and addNodeListener from replaying one whose own
    // announcement is still to come.
    std::set<std::string> announced;                               // lock

    // Interface listeners, called under a lock of their own, in event order.
    std::recursive_mutex interfaceCallLock;
    std::vector<std::pair<uint64_t, InterfaceListener>> interfaceListeners;  // interfaceCallLock
    uint64_t nextInterfaceListenerId = 1;                                    // interfaceCallLock

    // The caller must not hold `lock`. A listener removed by another during the round is still
    // called for the rest of it, because the round works on the copy. An empty `changed` calls
    // nobody.
    void tellInterfaceListeners(const std::vector<DeviceInterface>& changed, bool arrived) {
        std::lock_guard calls(interfaceCallLock);
        const auto listeners = interfaceListeners;  // a listener may remove itself
        for (const DeviceInterface& entry : changed)
            for (const auto& listener : listeners) listener.second(entry, arrived);
    }

    // Tells every node listener; the caller holds callLock. A copy, so a
    // listener may remove itself.
    void notify(const DeviceNode& node, bool arrived) {
        const auto listeners = nodeListeners;
        for (const auto& entry : listeners) entry.second(node, arrived);
    }

    // The caller holds `lock`. The pointer is into the nodes vector and is stale once a node is
    // added or erased, so what is needed after unlocking has to be copied.
    DeviceNode* find(PDEVICE_OBJECT device) {
        PDEVICE_OBJECT bottom = physicalDeviceOf(device);
        for (DeviceNode& node : nodes)
            if (node.physicalDevice == bottom) return &node;
        return nullptr;
    }

    // The lowest instance number no present node uses: one device keeps its
    // software key (and its stored settings) across re-enumerations.
    std::string freeDriverKey() const {
        // With keys \0000 and \0002 in use, the result is \0001. The caller must hold `lock` until
        // the new node is listed, or two arrivals could pick the same key.
        for (int index = 0;; ++index) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "\\%04d", index);
            std::string path = std::string(Manager::kClassKey) + suffix;
            if (std::none_of(nodes.begin(), nodes.end(), [&](const DeviceNode& n) { return n.driverKeyPath == path; }))
                return path;
        }
    }
};

Manager::Manager() : state_(std::make_unique<State>()) {}

Manager::~Manager() {
    // Unloading comes first, while this manager can still be the installed one: the port class
    // library's remove handling reaches it through current() to withdraw its interfaces.
    unloadDriver();
    if (installed.load() == this) installed.store(nullptr);
}

NTSTATUS Manager::loadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName) {
    if (state_->driver) return STATUS_OBJECT_NAME_COLLISION;
    auto* driver =
        static_cast<DRIVER_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_OBJECT), km::tag("Drvo")));
    if (!driver) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroed object makes AddDevice and DriverUnload null until the entry point sets them;
    // deviceArrived and unloadDriver test them for null before calling.
    RtlZeroMemory(driver, sizeof *driver);
    driver->DriverExtension = &driver->extension;
    driver->extension.DriverObject = driver;
    state_->serviceName = serviceName;
    const std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    state_->registryPath.assign(path.begin(), path.end());
    RtlInitUnicodeString(&state_->registryPathString, state_->registryPath.c_str());
    const NTSTATUS status = entry(driver, &state_->registryPathString);
    if (!NT_SUCCESS(status)) {
        ExFreePool(driver);
        return status;
    }
    // Set only after the entry point succeeded. A failed load frees the object and leaves this
    // null, so loadDriver can be tried again.
    state_->driver = driver;
    return status;
}

void Manager::unloadDriver() {
    if (!state_->driver) return;
    // Each round looks up the first node afresh, because deviceRemoved erases it from the list and
    // takes `lock` itself, so the lock cannot be held across the call.
    for (;;) {
        PDEVICE_OBJECT physical = nullptr;
        {
            std::lock_guard guard(state_->lock);
            if (state_->nodes.empty()) break;
            physical = state_->nodes.front().physicalDevice;
        }
        deviceRemoved(physical);
    }
    // The driver's own code handles the remove requests, so it may unload only after the last node
    // is gone.
    if (state_->driver->DriverUnload) state_->driver->DriverUnload(state_->driver);
    ExFreePool(state_->driver);
    state_->driver = nullptr;
}

void Manager::deviceArrived(PDEVICE_OBJECT physicalDevice) {
    DRIVER_OBJECT* driver = state_->driver;
    {
        // The node is listed before AddDevice runs, because registerInterface, called on the
        // driver's behalf during the start, fails with STATUS_NO_SUCH_DEVICE for a stack it cannot
        // find.
        std::lock_guard guard(state_->lock);
        DeviceNode node;
        node.physicalDevice = physicalDevice;
        node.driverKeyPath = state_->freeDriverKey();
        node.number = state_->nextNodeNumber++;
        node.instanceId = instanceIdFor(node.number);
        state_->nodes.push_back(node);
    }
    if (driver && driver->DriverExtension->AddDevice) startNode(driver, physicalDevice);

    // callLock is held across both the mark in `announced` and the notification. A listener added
    // before this hears the node through notify, one added after it through the replay, and
    // neither hears it twice.
    std::lock_guard calls(state_->callLock);
    std::optional<DeviceNode> node;
    {
        std::lock_guard guard(state_->lock);
        // The node is looked up again because `lock` was released during the start; if it has left
        // the list meanwhile, nothing is announced.
        if (DeviceNode* found = state_->find(physicalDevice)) {
            node = *found;
            state_->announced.insert(found->instanceId);
        }
    }
    if (node) state_->notify(*node, true);
}

void Manager::startNode(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    const NTSTATUS added = driver->DriverExtension->AddDevice(driver, physicalDevice);
    // When AddDevice fails, no start request is sent and its status is recorded as the start
    // status too.
    NTSTATUS started = added;
    if (NT_SUCCESS(added)) started = sendAndWait(IoGetAttachedDevice(physicalDevice), IRP_MJ_PNP, IRP_MN_START_DEVICE);
    bool failedAfterAdd = false;
    {
        std::lock_guard guard(state_->lock);
        DeviceNode* node = state_->find(physicalDevice);
        node->addStatus = added;
        node->startStatus = started;
        node->started = NT_SUCCESS(started);
        // If nothing was attached, the top is the physical device itself and functionDevice stays
        // null.
        PDEVICE_OBJECT top = IoGetAttachedDevice(physicalDevice);
        node->functionDevice = top != physicalDevice ? top : nullptr;
        failedAfterAdd = NT_SUCCESS(added) && !NT_SUCCESS(started);
    }
    // A stack whose start failed is removed again, as the system does.
    if (failedAfterAdd) {
        PDEVICE_OBJECT top = IoGetAttachedDevice(physicalDevice);
        if (top != physicalDevice) sendAndWait(top, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        std::lock_guard guard(state_->lock);
        // The node stays listed with its failed startStatus, and deviceArrived still announces it;
        // `started` tells listeners the difference.
        if (DeviceNode* node = state_->find(physicalDevice)) node->functionDevice = nullptr;
    }
}

// The order matters: listeners hear first, while the stack still works and they can close what
// they hold open; then come the removal requests, then the interfaces, and last the node's entry,
// so lookups still find the node while its driver cleans up.
void Manager::deviceRemoved(PDEVICE_OBJECT physicalDevice) {
    {
        std::lock_guard calls(state_->callLock);
        std::optional<DeviceNode> node;
        {
            std::lock_guard guard(state_->lock);
            if (DeviceNode* found = state_->find(physicalDevice)) {
                found->removing = true;
                // The erase succeeds once per announced node, so a repeated removal, or one that
                // overtakes the announcement, tells nobody.
                if (state_->announced.erase(found->instanceId)) node = *found;
            }
        }
        if (node) state_->notify(*node, false);
    }
    // A stack with no function device, for example after a failed start was undone, gets no
    // removal requests.
    PDEVICE_OBJECT top = IoGetAttachedDevice(physicalDevice);
    if (top != physicalDevice) {
        sendAndWait(top, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
        sendAndWait(IoGetAttachedDevice(physicalDevice), IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    }
    // The driver's remove handling may have withdrawn these already; then nothing is found and no
    // listener is called a second time.
    removeInterfaces(physicalDevice);
    std::lock_guard guard(state_->lock);
    std::erase_if(state_->nodes, [&](const DeviceNode& n) { return n.physicalDevice == physicalDevice; });
}

NTSTATUS Manager::setDevicePower(PDEVICE_OBJECT physicalDevice, LONG deviceState) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(physicalDevice);
    // Only the physical device is left in the stack, so there is no function driver to take the
    // request.
    if (top == physicalDevice) return STATUS_NO_SUCH_DEVICE;
    return sendAndWait(top, IRP_MJ_POWER, IRP_MN_SET_POWER, deviceState);
}

std::optional<DeviceNode> Manager::nodeOf(PDEVICE_OBJECT anyDeviceInStack) const {
    std::lock_guard guard(state_->lock);
    if (const DeviceNode* node = state_->find(anyDeviceInStack)) return *node;
    return std::nullopt;
}

std::vector<DeviceNode> Manager::nodes() const {
    std::lock_guard guard(state_->lock);
    return state_->nodes;
}

std::vector<DeviceInterface> Manager::interfaces(const GUID* category) const {
    std::lock_guard guard(state_->lock);
    std::vector<DeviceInterface> result;
    // A null category selects every interface.
    for (const DeviceInterface& entry : state_->interfaces)
        if (!category || entry.category == *category) result.push_back(entry);
    return result;
}

void Manager::setRegistry(registry::Store* store) { state_->registry = store; }
registry::Store* Manager::registryStore() const { return state_->registry; }

const std::string& Manager::serviceName() const { return state_->serviceName; }

PDRIVER_OBJECT Manager::driverObject() const { return state_->driver; }

NTSTATUS Manager::registerInterface(PDEVICE_OBJECT anyDeviceInStack, const GUID& category,
                                    const std::string& referenceString) {
    DeviceInterface entry;
    {
        std::lock_guard guard(state_->lock);
        // Any device of the stack will do, since find goes down to the physical device. The entry
        // is copied out under the lock so the listeners can be told after its release.
        DeviceNode* node = state_->find(anyDeviceInStack);
        if (!node) return STATUS_NO_SUCH_DEVICE;
        entry.category = category;
        entry.referenceString = referenceString;
        entry.symbolicLink = symbolicLinkFor(node->number, category, referenceString);
        entry.serviceName = state_->serviceName;
        entry.instanceId = node->instanceId;
        entry.physicalDevice = node->physicalDevice;
        entry.enabled = true;
        state_->interfaces.push_back(entry);
    }
    state_->tellInterfaceListeners({entry}, true);
    return STATUS_SUCCESS;
}

void Manager::removeInterfaces(PDEVICE_OBJECT anyDeviceInStack) {
    PDEVICE_OBJECT physical = physicalDeviceOf(anyDeviceInStack);
    std::vector<DeviceInterface> removed;
    {
        std::lock_guard guard(state_->lock);
        // A stable partition, because the removed entries must stay intact at the tail to be
        // reported: removing A from A1, B1, A2 leaves B1 in front and A1, A2 behind, both in their
        // old order.
        auto gone = std::stable_partition(state_->interfaces.begin(), state_->interfaces.end(),
                                          [&](const DeviceInterface& e) { return e.physicalDevice != physical; });
        removed.assign(gone, state_->interfaces.end());
        state_->interfaces.erase(gone, state_->interfaces.end());
    }
    state_->tellInterfaceListeners(removed, false);
}

uint64_t Manager::addInterfaceListener(InterfaceListener listener) {
    std::lock_guard calls(state_->interfaceCallLock);
    const uint64_t id = state_->nextInterfaceListenerId++;
    state_->interfaceListeners.emplace_back(id, std::move(listener));
    return id;
}

void Manager::removeInterfaceListener(uint64_t id) {
    // The lock is recursive, so a listener can remove itself from inside its own call without
    // blocking.
    std::lock_guard calls(state_->interfaceCallLock);
    std::erase_if(state_->interfaceListeners, [id](const auto& entry) { return entry.first == id; });
}

uint64_t Manager::addNodeListener(NodeListener listener) {
    std::lock_guard calls(state_->callLock);
    const uint64_t id = state_->nextListenerId++;
    // The listener is copied, not moved, because the replay below still calls it. The replay runs
    // under callLock before the id is returned, so a listener cannot count on knowing its id in
    // its first calls.
    state_->nodeListeners.emplace_back(id, listener);
    std::vector<DeviceNode> present;
    {
        std::lock_guard guard(state_->lock);
        for (const DeviceNode& node : state_->nodes)
            if (!node.removing && state_->announced.count(node.instanceId)) present.push_back(node);
    }
    for (const DeviceNode& node : present) listener(node, true);
    return id;
}

void Manager::removeNodeListener(uint64_t id) {
    std::lock_guard calls(state_->callLock);
    // Taking callLock is what makes this wait for a round on another thread, so a caller must not
    // hold a lock that a listener needs.
    std::erase_if(state_->nodeListeners, [&](const auto& entry) { return entry.first == id; });
}

// A node whose removal has begun is still found until deviceRemoved erases it; `removing` tells it
// apart.
std::optional<DeviceNode> Manager::nodeByInstanceId(const std::string& instanceId) const {
    std::lock_guard guard(state_->lock);
    for (const DeviceNode& node : state_->nodes)
        if (node.instanceId == instanceId) return node;
    return std::nullopt;
}

Manager* current() { return installed.load(); }
// Takes no ownership and replaces whatever was installed; null uninstalls.
void install(Manager* manager) { installed.store(manager); }

// A null device gives null, and a device with nothing below it gives itself.
PDEVICE_OBJECT physicalDeviceOf(PDEVICE_OBJECT device) {
    while (device && device->lowerDevice) device = device->lowerDevice;
    return device;
}

}  // namespace pnp
