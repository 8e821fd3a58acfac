// The plug-and-play manager: loads the function driver, builds a device stack
// on every physical device object the bus reports, starts it, and tears it
// down on removal. It also keeps what the system knows about each device node:
// its driver software key in the registry and the device interfaces (filters)
// its driver published, which user-mode programs enumerate.
//
// Calls arrive at passive level, from the bus's thread of events or from a
// test. One manager is current per process (install()); the port class
// library reaches it through pnp::current().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/km/io.h"
#include "platform/registry/store.h"
#include "platform/usb/bus.h"

namespace pnp {

// One published device interface: a filter in a category.
struct DeviceInterface {
    GUID category;
    std::string referenceString;  // the filter's name, e.g. "Topology"
    std::string symbolicLink;     // unique path user mode opens
    std::string serviceName;      // the owning driver's service, e.g. "VELMODRV"
    std::string instanceId;       // the device node it belongs to
    PDEVICE_OBJECT physicalDevice = nullptr;
    bool enabled = false;
};

struct DeviceNode {
    PDEVICE_OBJECT physicalDevice = nullptr;
    PDEVICE_OBJECT functionDevice = nullptr;  // top of the stack after AddDevice
    std::string driverKeyPath;                // the driver's software key
    // Unique for the manager's life: a device that leaves and comes back (a
    // re-enumeration) is a new node with a new id, so stale paths never match.
    std::string instanceId;
    uint32_t number = 0;  // its place in the order of enumeration; part of its paths
    NTSTATUS addStatus = STATUS_PENDING;
    NTSTATUS startStatus = STATUS_PENDING;
    bool started = false;
    bool removing = false;  // its removal has begun; the stack is being torn down
};

class Manager final : public usb::BusListener {
public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Creates the driver object and calls the entry point with the service's
    // registry path. One function driver serves every device here.
    NTSTATUS loadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName);
    // Removes every device, then lets the driver unload.
    void unloadDriver();

    // Bus events: AddDevice and the start request; removal tears the stack down.
    void deviceArrived(PDEVICE_OBJECT physicalDevice) override;
    void deviceRemoved(PDEVICE_OBJECT physicalDevice) override;

    // The machine's registry, where the drivers' software keys live.
    void setRegistry(registry::Store* store);
    registry::Store* registryStore() const;

    // Sends a device set-power request down the stack of the node.
    NTSTATUS setDevicePower(PDEVICE_OBJECT physicalDevice, LONG deviceState);

    // Registry root all driver software keys live under.
    static constexpr const char* kClassKey =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";

    // Nodes and interfaces, for the port class library and for tests.
    std::optional<DeviceNode> nodeOf(PDEVICE_OBJECT anyDeviceInStack) const;
    std::vector<DeviceNode> nodes() const;
    std::vector<DeviceInterface> interfaces(const GUID* category = nullptr) const;
    const std::string& serviceName() const;
    PDRIVER_OBJECT driverObject() const;

    // Used by the port class library on behalf of the driver.
    NTSTATUS registerInterface(PDEVICE_OBJECT anyDeviceInStack, const GUID& category,
                               const std::string& referenceString);
    void removeInterfaces(PDEVICE_OBJECT anyDeviceInStack);

    // Hear published-interface changes (arrival, removal); user-mode
    // notifications build on them. Calls are serialised, in event order,
    // never with the manager's lock held; a listener must not plug or unplug
    // devices. removeInterfaceListener waits for a call in progress on
    // another thread, so the listener's owner may go away right after.
    using InterfaceListener = std::function<void(const DeviceInterface&, bool arrived)>;
    uint64_t addInterfaceListener(InterfaceListener listener);
    void removeInterfaceListener(uint64_t id);

    // Hears device nodes arrive (once AddDevice and the start have run,
    // whatever their outcome) and leave (before the removal requests go down
    // the stack, so a listener can stop sending requests to it). Adding a
    // listener first replays every node present as an arrival. Calls are
    // serialised, in event order, never with the manager's lock held; they
    // may come from any thread doing bus work, and a listener must not plug
    // or unplug devices. removeNodeListener waits for a call in progress on
    // another thread, so the listener's owner may go away right after.
    using NodeListener = std::function<void(const DeviceNode&, bool arrived)>;
    uint64_t addNodeListener(NodeListener listener);
    void removeNodeListener(uint64_t id);
    std::optional<DeviceNode> nodeByInstanceId(const std::string& instanceId) const;

private:
    // AddDevice and the start request for a node already listed.
    void startNode(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

    struct State;
    std::unique_ptr<State> state_;
};

// The manager of this process; null until one is installed.
Manager* current();
void install(Manager* manager);

// The bottom of the stack a device object belongs to.
PDEVICE_OBJECT physicalDeviceOf(PDEVICE_OBJECT anyDeviceInStack);

}  // namespace pnp
