// The environment's defaults; see environment.h. Apart from the commands
// that open the device, so that a program using the environment alone (an
// ASIO host, which must not carry a second device client beside the ASIO
// driver's own) takes none of them in.
#include "tools/velmo/environment.h"

#include "platform/ks/ks.h"
#include "platform/win/windows.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

bool Environment::askSimulatedDevice(bool, const std::string&, std::string& line) {
    line.clear();
    return false;
}

std::string Environment::hostUnreachable(uint32_t) {
    return hostAnswers() ? std::string() : "no velmowdm host is running (" + hostLocation() + ")";
}

// Tells a missing host from a missing device: only without a host can the
// enumeration itself not be made.
bool hostAnswers() {
    HDEVINFO probe =
        SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    const DWORD error = GetLastError();
    if (probe != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(probe);
    return !(probe == INVALID_HANDLE_VALUE && error == ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace velmo::cli
