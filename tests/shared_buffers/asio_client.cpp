// A user-mode client of the host's driver that streams the way the ASIO
// driver does, in a process of its own: it maps the shared pool, registers
// its event, places its buffers in its view, runs, and counts the half
// switches the event paces. Each step says what happened on stdout, one
// line each; the first thing that fails ends it with a line on stderr and
// exit code 1.
//
//   asio_client stream   streams, then stops, unmaps, unregisters and closes
//   asio_client hold     streams, says "ready", and keeps waiting on its
//                        event until a request to the driver fails (the
//                        device went), then closes; a test may kill it
#include <cstdio>
#include <cstring>
#include <string>

#include "devclient/device_interface.h"
#include "platform/ipc/client_process.h"
#include "platform/win/windows.h"

namespace {

constexpr ULONG kAsioSlot = 2;
constexpr ULONG kBufferBytes = 8192 * 4;  // one channel of the largest half
constexpr LONG kLeft = 0x12345600;
constexpr LONG kRight = -0x6543ab00;
constexpr int kSwitches = 24;
constexpr DWORD kSwitchWaitMs = 5000;  // a loaded machine may be slow to run us

int fail(const char* what) {
    std::fprintf(stderr, "asio_client: %s\n", what);
    return 1;
}

LONG* buffer(void* view, ULONG index) {
    return reinterpret_cast<LONG*>(static_cast<unsigned char*>(view) + index * kBufferBytes);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "stream" && mode != "hold") return fail("usage: asio_client stream|hold");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    CDeviceInterface device;
    if (!device.OpenDevice("VELMODRV")) return fail("no device");
    ULONG registered = 9;
    if (!device.IsAsioClientActive(&registered)) return fail("the event query failed");
    std::printf("event registered before: %lu\n", static_cast<unsigned long>(registered));

    void* view = nullptr;
    ULONG size = 0;
    if (!device.MapSharedBuffer(&view, &size) || !view) return fail("the map request was refused");
    std::printf("mapped %lu bytes, views held %zu\n", static_cast<unsigned long>(size), ipc::hostViewsHeld());

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) return fail("no event");
    if (!device.SetClientEvent(1, kAsioSlot, event) || !device.IsAsioClientActive(&registered) || registered != 1)
        return fail("the event was not registered");
    std::printf("event registered\n");

    // Outputs 0 to 3 (left halves, right halves), inputs 4 to 7, one channel each.
    for (ULONG input = 0; input < 2; ++input)
        for (ULONG channel = 0; channel < 2; ++channel)
            for (ULONG half = 0; half < 2; ++half)
                if (!device.SetAsioBuffer(input, channel, half, 1, buffer(view, input * 4 + channel * 2 + half)))
                    return fail("a buffer was refused");
    if (!device.SetAsioRunState(1, 3, 3)) return fail("the run request failed");
    for (ULONG half = 0; half < 2; ++half) {
        std::fill_n(buffer(view, half), 8192, kLeft);
        std::fill_n(buffer(view, 2 + half), 8192, kRight);
    }

    int switches = 0;
    while (switches < kSwitches && WaitForSingleObject(event, kSwitchWaitMs) == WAIT_OBJECT_0) ++switches;
    std::printf("switches %d\n", switches);
    if (switches < kSwitches) return fail("the event stopped coming");
    ULONG frames = 0;
    if (!device.GetBufferFrames(&frames) || frames == 0) return fail("no frame count");
    const bool heard = (buffer(view, 4)[frames - 1] == kLeft || buffer(view, 5)[frames - 1] == kLeft) &&
                       (buffer(view, 6)[frames - 1] == kRight || buffer(view, 7)[frames - 1] == kRight);
    std::printf("capture %s\n", heard ? "heard the output" : "did not hear the output");

    if (mode == "hold") {
        std::printf("ready\n");
        for (;;) {
            WaitForSingleObject(event, 200);
            if (!device.GetBufferFrames(&frames)) break;
        }
        std::printf("device gone\n");
        device.CloseDevice();
    } else {
        if (!device.SetAsioRunState(0, 3, 3)) return fail("the stop request failed");
        if (!device.UnmapSharedBuffer(view)) return fail("the unmap request failed");
        std::printf("unmapped, views held %zu\n", ipc::hostViewsHeld());
        if (!device.SetClientEvent(0, kAsioSlot, event) || !device.IsAsioClientActive(&registered) || registered != 0)
            return fail("the event was not unregistered");
        device.CloseDevice();
    }
    CloseHandle(event);
    std::printf("closed, views held %zu\n", ipc::hostViewsHeld());
    return 0;
}
