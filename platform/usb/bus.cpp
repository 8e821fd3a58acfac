// usb::Bus: the bus driver object, its ports and the life of each device's
// PDO - creation at plug-in or re-enumeration, retirement when the device
// leaves, deletion once no function driver's stack is attached to it.
//
// plug, unplug, setListener, physicalDeviceOf and the destructor: passive
// level, never from inside a backend or listener callback. BusPort calls: any
// thread; at passive level outside bus work they are handled at once, else at
// the end of the bus work this thread is doing, else (at DISPATCH_LEVEL) at the
// next passive-level bus call. The listener is called with the bus's topology
// lock held and no transfer lock; it may send URBs to any PDO of this bus.
#include "platform/usb/bus.h"

#include <new>

#include "platform/km/pool.h"
#include "platform/usb/bus_core.h"
#include "platform/usb/device_state.h"
#include "platform/usb/urb_dispatch.h"

namespace usb {

namespace detail {

namespace {
thread_local BusWork* innermostWork = nullptr;
}

BusWork::BusWork(BusCore& bus, bool handleEventsOnExit)
    : bus_(bus), outer_(innermostWork), handleEventsOnExit_(handleEventsOnExit) {
    innermostWork = this;
}

BusWork::~BusWork() {
    innermostWork = outer_;
    if (handleEventsOnExit_ && !active(bus_)) bus_.handleDeferredEvents();
}

bool BusWork::active(const BusCore& bus) {
    for (const BusWork* work = innermostWork; work; work = work->outer_)
        if (&work->bus_ == &bus) return true;
    return false;
}

constexpr ULONG kBusTag = km::tag("UsbB");
constexpr ULONG kPortTag = km::tag("UsbP");

class BusImpl;

// The upstream port one backend is plugged into. What the device says through
// it is recorded at once (gone, wanted state) and acted on by the bus later.
class Port final : public BusPort, public km::PoolObject {
public:
    Port(BusImpl& bus, DeviceBackend& device) : backend(device), bus_(bus) { KeInitializeSpinLock(&liveLock); }

    void deviceDisconnected() override;
    void deviceConnected() override;

    DeviceBackend& backend;
    Port* next = nullptr;                     // topology lock
    std::atomic<bool> wantConnected{true};    // the device's own latest word
    std::atomic<uint32_t> disconnects{0};     // every departure, so leaving and coming back is seen
    uint32_t disconnectsHandled = 0;          // topology lock
    PDEVICE_OBJECT physicalDevice = nullptr;  // the current enumeration; topology lock
    KSPIN_LOCK liveLock;
    DeviceState* live = nullptr;  // the current enumeration's state; liveLock

private:
    BusImpl& bus_;
};

class BusImpl : public BusCore, public km::PoolObject {
public:
    explicit BusImpl(MicroframePacing pacing);
    ~BusImpl() override;

    PDEVICE_OBJECT plug(DeviceBackend& backend);
    void unplug(DeviceBackend& backend);
    PDEVICE_OBJECT physicalDeviceOf(DeviceBackend& backend);
    void setListener(BusListener* listener);

    // A port has news: handle it now if this thread is not inside bus work.
    void post();
    void handleDeferredEvents() override;

private:
    Port** linkOf(DeviceBackend& backend);
    PDEVICE_OBJECT createPhysicalDevice(Port& port);
    void arrive(Port& port, PDEVICE_OBJECT physicalDevice);
    void reconcile(Port& port);
    void retire(Port& port);
    void release(PDEVICE_OBJECT physicalDevice);
    void reapRetired(bool all);
    void destroy(PDEVICE_OBJECT physicalDevice);
    void requireOutsideBusWork(const char* call) const;

    DRIVER_OBJECT driver_{};
    KMUTEX topologyLock_;
    BusListener* listener_ = nullptr;         // topology lock
    Port* ports_ = nullptr;                   // topology lock
    PDEVICE_OBJECT retired_ = nullptr;        // topology lock: gone, a stack still attached
    std::atomic<bool> eventsPending_{false};  // a port has news not yet handled
};

void Port::deviceDisconnected() {
    wantConnected.store(false);
    disconnects.fetch_add(1);
    {
        // URBs fail from the next transfer on, even before the bus acts.
        km::SpinLockGuard guard(liveLock);
        if (live) live->gone.store(true);
    }
    // Its transfers end in the next microframe, however long the schedule
    // meant to sleep.
    bus_.schedule.wake();
    bus_.post();
}

void Port::deviceConnected() {
    wantConnected.store(true);
    bus_.post();
}

BusImpl::BusImpl(MicroframePacing pacing) : BusCore(pacing) {
    KeInitializeMutex(&topologyLock_, 0);
    driver_.DriverExtension = &driver_.extension;
    driver_.extension.DriverObject = &driver_;
    RtlInitUnicodeString(&driver_.DriverName, u"\\Driver\\VelmoUsbBus");
    installDispatch(driver_);
}

BusImpl::~BusImpl() {
    requireOutsideBusWork("usb::Bus::~Bus");
    while (true) {
        DeviceBackend* backend = nullptr;
        {
            km::MutexGuard topology(topologyLock_);
            if (ports_) backend = &ports_->backend;
        }
        if (!backend) break;
        unplug(*backend);
    }
    km::MutexGuard topology(topologyLock_);
    BusWork work(*this, false);
    // A stack still attached to a PDO now is a fault of whoever built it;
    // IoDeleteDevice says so.
    reapRetired(true);
}

void BusImpl::requireOutsideBusWork(const char* call) const {
    if (BusWork::active(*this))
        km::bugCheck(call, "called from inside the bus's own work (a backend or listener callback)");
}

Port** BusImpl::linkOf(DeviceBackend& backend) {
    Port** link = &ports_;
    while (*link && &(*link)->backend != &backend) link = &(*link)->next;
    return link;
}

PDEVICE_OBJECT BusImpl::plug(DeviceBackend& backend) {
    requireOutsideBusWork("usb::Bus::plug");
    {
        km::MutexGuard topology(topologyLock_);
        BusWork work(*this, false);
        if (*linkOf(backend)) km::bugCheck("usb::Bus::plug", "the backend is already plugged in");
        Port* port = new (NonPagedPool, kPortTag) Port(*this, backend);
        if (!port) return nullptr;
        PDEVICE_OBJECT physicalDevice = createPhysicalDevice(*port);
        if (!physicalDevice) {
            delete port;
            return nullptr;
        }
        port->next = ports_;
        ports_ = port;
        backend.attach(port);
        arrive(*port, physicalDevice);
    }
    // The device may have left or come back while it was enumerated; the
    // caller gets the PDO that is current once that is settled.
    handleDeferredEvents();
    return physicalDeviceOf(backend);
}

void BusImpl::unplug(DeviceBackend& backend) {
    requireOutsideBusWork("usb::Bus::unplug");
    {
        km::MutexGuard topology(topologyLock_);
        BusWork work(*this, false);
        Port** link = linkOf(backend);
        Port* port = *link;
        if (!port) return;
        port->wantConnected.store(false);
        if (port->physicalDevice) retire(*port);
        backend.attach(nullptr);
        *link = port->next;
        delete port;
        reapRetired(false);
    }
    handleDeferredEvents();
}

PDEVICE_OBJECT BusImpl::physicalDeviceOf(DeviceBackend& backend) {
    km::MutexGuard topology(topologyLock_);
    Port* port = *linkOf(backend);
    return port ? port->physicalDevice : nullptr;
}

void BusImpl::setListener(BusListener* listener) {
    km::MutexGuard topology(topologyLock_);
    listener_ = listener;
}

void BusImpl::post() {
    eventsPending_.store(true);
    if (!BusWork::active(*this)) handleDeferredEvents();
}

void BusImpl::handleDeferredEvents() {
    // The topology lock is a wait; at DISPATCH_LEVEL the news keeps until the
    // next bus call at passive level.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
    while (eventsPending_.load()) {
        km::MutexGuard topology(topologyLock_);
        BusWork work(*this, false);
        if (!eventsPending_.exchange(false)) break;
        for (Port* port = ports_; port; port = port->next) reconcile(*port);
        reapRetired(false);
    }
}

PDEVICE_OBJECT BusImpl::createPhysicalDevice(Port& port) {
    static_assert(alignof(DeviceState) <= 16, "the device extension follows the device object at 16 bytes");
    PDEVICE_OBJECT physicalDevice = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&driver_, sizeof(DeviceState), nullptr, FILE_DEVICE_USB,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &physicalDevice)))
        return nullptr;
    new (physicalDevice->DeviceExtension) DeviceState(*this, port.backend);
    return physicalDevice;
}

// A new enumeration: the port's current PDO from now on, its descriptors read
// as a host reads them, then the listener told.
void BusImpl::arrive(Port& port, PDEVICE_OBJECT physicalDevice) {
    DeviceState& state = DeviceState::of(physicalDevice);
    {
        km::SpinLockGuard guard(port.liveLock);
        port.live = &state;
    }
    port.physicalDevice = physicalDevice;
    {
        km::MutexGuard serialized(state.transferLock);
        state.enumerate();
    }
    schedule.addDevice(state);
    physicalDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    if (listener_) listener_->deviceArrived(physicalDevice);
}

// Brings the port's enumeration in line with what its device last said: a
// departure since the last look retires the current PDO (even if the device
// is back: that is a new enumeration); a connected device without one gets one.
void BusImpl::reconcile(Port& port) {
    const uint32_t disconnects = port.disconnects.load();
    if (port.physicalDevice && (disconnects != port.disconnectsHandled || !port.wantConnected.load())) retire(port);
    port.disconnectsHandled = disconnects;
    if (!port.physicalDevice && port.wantConnected.load()) {
        // Out of memory: the device stays without a PDO until it reconnects.
        if (PDEVICE_OBJECT physicalDevice = createPhysicalDevice(port)) arrive(port, physicalDevice);
    }
}

void BusImpl::retire(Port& port) {
    PDEVICE_OBJECT physicalDevice = port.physicalDevice;
    DeviceState& state = DeviceState::of(physicalDevice);
    {
        km::SpinLockGuard guard(port.liveLock);
        port.live = nullptr;
        state.gone.store(true);
    }
    port.physicalDevice = nullptr;
    // A transfer already under way on another thread ends before the removal
    // is told; every later one sees the device gone and leaves the backend be.
    // Every transfer it had on the schedule completes with the device gone.
    { km::MutexGuard quiesce(state.transferLock); }
    schedule.removeDevice(state);
    if (listener_) listener_->deviceRemoved(physicalDevice);
    release(physicalDevice);
}

// A gone PDO is deleted once no stack is attached to it; until then URBs sent
// down to it fail with USBD_STATUS_DEVICE_GONE.
void BusImpl::release(PDEVICE_OBJECT physicalDevice) {
    if (!physicalDevice->AttachedDevice) {
        destroy(physicalDevice);
        return;
    }
    DeviceState::of(physicalDevice).nextRetired = retired_;
    retired_ = physicalDevice;
}

void BusImpl::reapRetired(bool all) {
    for (PDEVICE_OBJECT* link = &retired_; *link;) {
        PDEVICE_OBJECT physicalDevice = *link;
        DeviceState& state = DeviceState::of(physicalDevice);
        if (all || !physicalDevice->AttachedDevice) {
            *link = state.nextRetired;
            destroy(physicalDevice);
        } else {
            link = &state.nextRetired;
        }
    }
}

void BusImpl::destroy(PDEVICE_OBJECT physicalDevice) {
    DeviceState& state = DeviceState::of(physicalDevice);
    { km::MutexGuard quiesce(state.transferLock); }
    schedule.removeDevice(state);  // already off it when retired
    state.~DeviceState();
    IoDeleteDevice(physicalDevice);
}

}  // namespace detail

struct Bus::State final : detail::BusImpl {
    using BusImpl::BusImpl;
};

Bus::Bus() : Bus(pacingFor(km::clock())) {}

Bus::Bus(MicroframePacing pacing) : state_(new (NonPagedPool, detail::kBusTag) State(pacing)) {}

Bus::~Bus() = default;

void Bus::setListener(BusListener* listener) {
    if (state_) state_->setListener(listener);
}

PDEVICE_OBJECT Bus::plug(DeviceBackend& backend) { return state_ ? state_->plug(backend) : nullptr; }

void Bus::unplug(DeviceBackend& backend) {
    if (state_) state_->unplug(backend);
}

PDEVICE_OBJECT Bus::physicalDeviceOf(DeviceBackend& backend) const {
    return state_ ? state_->physicalDeviceOf(backend) : nullptr;
}

Bus::Counters Bus::counters() const {
    if (!state_) return {};
    return {state_->urbsSubmitted.load(), state_->urbsFailed.load()};
}

}  // namespace usb
