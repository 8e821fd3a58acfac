// The host's life: the completion threads' priority asked for and signals
// blocked before any thread exists, so that every clock and bus thread takes
// that priority and one watcher thread takes SIGINT and SIGTERM (with
// sigwait) at every stage: a stop asked during start-up ends the process
// there and then (nothing is served yet, and every file write is atomic), one
// asked later wakes the main thread for the orderly way out. The socket is
// served before the device is plugged, so a second host refuses before it
// touches the registry; then the state directory is taken (one host per
// directory) and an unreadable registry set aside. On the way out, clients
// first (their files, audio and MIDI streams close while the device is still
// there), then the device through the driver's removal path, then the system
// audio engine and the platform. While it serves, its user may unplug the
// simulated device and plug one in (DeviceSlot).
#include "tools/velmowdm/host.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "device/simulated_device.h"
#include "device/variants.h"
#include "driver/driver_entry.h"
#include "platform/audio/local_link.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/ipc/server.h"
#include "platform/km/thread_priority.h"
#include "platform/midi/local_midi_link.h"
#include "tools/velmowdm/device_slot.h"
#include "tools/velmowdm/start.h"
#include "tools/velmowdm/state_dir.h"
#include "platform/machine/machine.h"
#include "platform/portcls/inspect.h"
#include "platform/registry/default_path.h"
#include "platform/win/local_link.h"

namespace velmowdm {

namespace {

std::string filterList(PDEVICE_OBJECT functionDevice) {
    std::string list;
    for (const std::string& name : pc::subdeviceNames(functionDevice)) list += (list.empty() ? "" : ", ") + name;
    return list;
}

void announce(std::FILE* out, const pnp::DeviceNode& node, bool arrived) {
    if (!arrived)
        std::fprintf(out, "velmowdm: device left: %s\n", node.instanceId.c_str());
    else if (node.started && node.functionDevice)
        std::fprintf(out, "velmowdm: device arrived: %s (%s)\n", node.instanceId.c_str(),
                     filterList(node.functionDevice).c_str());
    else
        std::fprintf(out, "velmowdm: device arrived: %s, start failed: %s\n", node.instanceId.c_str(),
                     km::statusName(node.startStatus));
    std::fflush(out);
}

// Takes SIGINT and SIGTERM for the whole process. Until started() a signal
// ends the process at once; afterwards it is handed to wait().
class StopSignals {
public:
    explicit StopSignals(std::FILE* out) : out_(out) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { watch(); });
    }
    ~StopSignals() {
        leaving_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    void started() {
        std::lock_guard guard(lock_);
        started_ = true;
    }
    // The signal that asked the started host to stop.
    int wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return signal_ != 0; });
        return signal_;
    }

private:
    void watch() {
        for (;;) {
            int number = 0;
            if (sigwait(&set_, &number) != 0) continue;
            if (leaving_.load()) return;
            std::unique_lock guard(lock_);
            if (!started_) {
                std::fprintf(out_, "velmowdm: stopping (%s) during start-up\n",
                             number == SIGINT ? "SIGINT" : "SIGTERM");
                std::fflush(out_);
                _exit(1);
            }
            signal_ = number;
            changed_.notify_all();
            return;
        }
    }

    std::FILE* out_;
    sigset_t set_;
    std::atomic<bool> leaving_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    int signal_ = 0;
    std::thread thread_;
};

// Hands the manager's interface changes to the server's watchers for as
// long as it lives; declared after the server, so it stops first.
class InterfaceForwarding {
public:
    InterfaceForwarding(pnp::Manager& pnp, ipc::Server& server)
        : pnp_(pnp), id_(pnp.addInterfaceListener([&server](const pnp::DeviceInterface& changed, bool arrived) {
              server.deviceInterfaceChanged(changed.category, changed.symbolicLink, arrived);
          })) {}
    ~InterfaceForwarding() { pnp_.removeInterfaceListener(id_); }
    InterfaceForwarding(const InterfaceForwarding&) = delete;
    InterfaceForwarding& operator=(const InterfaceForwarding&) = delete;

private:
    pnp::Manager& pnp_;
    uint64_t id_;
};

}  // namespace

int runHost(const std::string& variant, std::FILE* out, std::FILE* err) {
    const std::optional<device::Config> config = device::variantByName(variant);
    if (!config) {
        std::fprintf(err, "velmowdm: unknown simulated device '%s' (see --help)\n", variant.c_str());
        return 2;
    }

    // Before the machine's clock and bus start their threads, which take it.
    const km::ThreadPriority priority = km::requestCompletionPriority();
    signal(SIGPIPE, SIG_IGN);
    StopSignals stopSignals(out);

    // The device outlives the machine: the bus lets go of it as the machine goes.
    DeviceSlot slot(variant);
    machine::Options options;
    options.manualClock = false;
    const std::string registryPath = registry::defaultPath();
    options.registryPath = registryPath;
    machine::Machine machine(options);
    slot.attach(machine);
    win::LocalKernelLink link(machine.pnp());
    // The system audio engine applications play and record through, on
    // whatever wave filters the machine's devices publish.
    audio::LocalAudioLink audio(machine.pnp());
    // And the MIDI ports of the devices' MIDI filters.
    midi::LocalMidiLink midi(machine.pnp());
    ipc::Server server(link, &audio, &slot, &midi);
    // Every client process that watches hears of each interface arriving or
    // going, until the server goes (on every way out).
    InterfaceForwarding forwarding(machine.pnp(), server);

    std::string error;
    ipc::ServerOptions serverOptions;
    serverOptions.runtimeDir = ipc::runtimeDir();
    if (server.start(serverOptions, error) != ipc::StartResult::Started) {
        std::fprintf(err, "velmowdm: %s\n", error.c_str());
        return 1;
    }
    // Nothing has read or written the registry yet.
    ipc::InstanceLock stateLock;
    if (!registryPath.empty()) {
        if (!takeStateDir(registryPath, stateLock, err)) return 1;
        setAsideUnreadableRegistry(registryPath, err);
    }
    if (!loadDriverInto(machine, err)) return 1;
    std::optional<pnp::DeviceNode> node;
    std::string plugged;
    const NTSTATUS start = slot.plugFirst(node, plugged);
    if (!NT_SUCCESS(start) || !node) {
        std::fprintf(err, "velmowdm: device start failed: %s\n",
                     km::statusName(NT_SUCCESS(start) ? STATUS_INSUFFICIENT_RESOURCES : start));
        return 1;
    }
    // Arrivals and departures from now on (a firmware update re-enumerates),
    // listened for before anyone is told the host serves, so that a client
    // quick to make the device leave is still announced; the replay of the
    // device just plugged is kept quiet.
    // The replay also reads the plugged device's filters for the line below:
    // clients are served already, so the device may leave at any moment, and
    // the manager orders a replay before a departure it has not yet seen.
    std::atomic<bool> replaying{true};
    std::string pluggedFilters;
    const uint64_t listener = machine.pnp().addNodeListener([&](const pnp::DeviceNode& changed, bool arrived) {
        if (!replaying.load()) {
            announce(out, changed, arrived);
        } else if (changed.instanceId == node->instanceId && changed.functionDevice) {
            pluggedFilters = filterList(changed.functionDevice);
        }
    });
    replaying.store(false);

    // From here on a stop is the orderly one; whoever reads the line below
    // may ask for it at once.
    stopSignals.started();
    std::fprintf(out, "velmowdm: completion threads run at %s\n", km::describe(priority).c_str());
    std::fprintf(out, "velmowdm: serving %s; plugged the simulated device '%s' as %s (%s)\n",
                 server.socketPath().c_str(), variant.c_str(), node->instanceId.c_str(), pluggedFilters.c_str());
    std::fflush(out);

    const int signalNumber = stopSignals.wait();
    std::fprintf(out, "velmowdm: stopping (%s)\n", signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(out);

    server.stop();
    machine.pnp().removeNodeListener(listener);
    std::string unplugged;
    slot.unplug(unplugged);  // none may be plugged in by now
    return 0;
}

}  // namespace velmowdm
