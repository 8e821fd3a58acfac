// velmowdm: the host process of the kernel driver. It loads the platform, the
// driver and a device into one process, and either serves the user-mode
// programs (host mode, the default) or reports what came up and exits
// (--probe). Reads only its arguments and the environment's directories.
#include <cstdio>
#include <cstring>
#include <string>

#include "device/variants.h"
#include "tools/velmowdm/host.h"
#include "tools/velmowdm/probe.h"

namespace {

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: velmowdm [--sim VARIANT]\n"
                 "       velmowdm --probe [--sim VARIANT]\n"
                 "\n"
                 "  (no option)    start the driver on a simulated device and serve it to the\n"
                 "                 user-mode programs, in the foreground, until SIGINT or SIGTERM\n"
                 "  --probe        start the driver on a simulated device, print what came up, exit\n"
                 "  --sim VARIANT  the simulated device to plug in (default: default)\n"
                 "\n"
                 "The socket is velmowdm.sock in $VELMO_RUNTIME_DIR, else in $XDG_RUNTIME_DIR/velmo,\n"
                 "else in /tmp/velmo-$UID; the registry lives under $VELMO_STATE_DIR.\n"
                 "\n"
                 "simulated devices:\n");
    for (const device::VariantInfo& info : device::variants())
        std::fprintf(to, "  %-18.*s %.*s\n", int(info.name.size()), info.name.data(), int(info.summary.size()),
                     info.summary.data());
}

}  // namespace

int main(int argc, char** argv) {
    bool probe = false;
    std::string variant = "default";
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--probe") == 0) {
            probe = true;
        } else if (std::strcmp(arg, "--sim") == 0 && i + 1 < argc) {
            variant = argv[++i];
        } else if (std::strncmp(arg, "--sim=", 6) == 0) {
            variant = arg + 6;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            printUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "velmowdm: unknown argument '%s' (see --help)\n", arg);
            return 2;
        }
    }
    if (!probe) return velmowdm::runHost(variant, stdout, stderr);
    return velmowdm::runProbe(variant, stdout, stderr);
}
