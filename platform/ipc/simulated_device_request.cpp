// See simulated_device_request.h.
#include "platform/ipc/simulated_device_request.h"

#include "platform/ipc/host_connection.h"

namespace ipc {

// Two statuses are kept apart: the lambda's return tells whether the exchange worked, while
// `answered` holds what the host said in its reply.
NTSTATUS askSimulatedDevice(const std::string& socketPath, SimulatedDeviceAction action, const std::string& variant,
                            int timeoutMs, std::string& line) {
    // Cleared before anything can fail, so a failed connection does not leave the caller's earlier
    // text looking like the host's answer.
    line.clear();
    return guarded([&] {
        const std::vector<uint8_t> payload = encodeSimulatedDevice(action, variant);
        NTSTATUS answered = STATUS_SUCCESS;
        // The payload is encoded once outside; each run of the lambda gets its own connection and
        // reply.
        const NTSTATUS linked = retryWhileBusy(timeoutMs, [&] {
            HostConnection connection;
            NTSTATUS status = connectToHost(socketPath, timeoutMs, connection.socket);
            if (!NT_SUCCESS(status)) return status;
            Message reply;
            status = exchange(connection, MessageType::SimulatedDevice, payload, reply, timeoutMs);
            if (!NT_SUCCESS(status)) return status;
            if (!decodeSimulatedDeviceReply(reply.payload, answered, line))
                return STATUS_DEVICE_NOT_CONNECTED;  // a broken host, as for any other reply
            return STATUS_SUCCESS;
        });
        // The host's own status counts only once a reply was decoded.
        return NT_SUCCESS(linked) ? answered : linked;
    });
}

}  // namespace ipc
