// The host's life: the completion threads' priority asked for and signals
// blocked before any thread exists, so that every clock and bus thread takes
// that priority and only the main thread takes SIGINT and SIGTERM (with
// sigwait); the socket served before the device is plugged, so a second host
// refuses before it touches the registry; on the way out, clients first
// (their files and audio streams close while the device is still there),
// then the device through the driver's removal path, then the system audio
// engine and the platform.
#include "tools/velmowdm/host.h"

#include <signal.h>

#include <atomic>
#include <optional>

#include "device/simulated_device.h"
#include "device/variants.h"
#include "driver/driver_entry.h"
#include "platform/audio/local_link.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/ipc/server.h"
#include "platform/km/thread_priority.h"
#include "tools/velmowdm/start.h"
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

}  // namespace

int runHost(const std::string& variant, std::FILE* out, std::FILE* err) {
    const std::optional<device::Config> config = device::variantByName(variant);
    if (!config) {
        std::fprintf(err, "velmowdm: unknown simulated device '%s' (see --help)\n", variant.c_str());
        return 2;
    }

    // Before the machine's clock and bus start their threads, which take it.
    const km::ThreadPriority priority = km::requestCompletionPriority();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The device outlives the machine: the bus lets go of it as the machine goes.
    device::SimulatedDevice device(*config, [] { return uint64_t(km::clock().now() / 1000); });
    machine::Options options;
    options.manualClock = false;
    options.registryPath = registry::defaultPath();
    machine::Machine machine(options);
    win::LocalKernelLink link(machine.pnp());
    // The system audio engine applications play and record through, on
    // whatever wave filters the machine's devices publish.
    audio::LocalAudioLink audio(machine.pnp());
    ipc::Server server(link, &audio);

    std::string error;
    ipc::ServerOptions serverOptions;
    serverOptions.runtimeDir = ipc::runtimeDir();
    if (server.start(serverOptions, error) != ipc::StartResult::Started) {
        std::fprintf(err, "velmowdm: %s\n", error.c_str());
        return 1;
    }
    const std::optional<pnp::DeviceNode> node = startDriverOn(machine, device, err);
    if (!node) return 1;
    std::fprintf(out, "velmowdm: completion threads run at %s\n", km::describe(priority).c_str());
    std::fprintf(out, "velmowdm: serving %s; plugged the simulated device '%s' as %s (%s)\n",
                 server.socketPath().c_str(), variant.c_str(), node->instanceId.c_str(),
                 filterList(node->functionDevice).c_str());
    std::fflush(out);

    // Arrivals and departures from now on (a firmware update re-enumerates);
    // the replay of the device just announced is kept quiet.
    std::atomic<bool> replaying{true};
    const uint64_t listener = machine.pnp().addNodeListener([&](const pnp::DeviceNode& changed, bool arrived) {
        if (!replaying.load()) announce(out, changed, arrived);
    });
    replaying.store(false);

    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    std::fprintf(out, "velmowdm: stopping (%s)\n", signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(out);

    server.stop();
    machine.pnp().removeNodeListener(listener);
    machine.unplug(device);
    return 0;
}

}  // namespace velmowdm
