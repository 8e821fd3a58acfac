// See device_watch.h.
#include "platform/ipc/device_watch.h"

#include <poll.h>

#include <cerrno>

#include "platform/ipc/host_connection.h"

namespace ipc {

NTSTATUS DeviceWatch::start(const std::string& socketPath, int timeoutMs) {
    // Dropping the old connection and clearing ended_ first lets an ended watch start again, and
    // means a failed start leaves nothing being watched.
    stop();
    return guarded([&] {
        HostConnection connection;
        const NTSTATUS linked = retryWhileBusy(timeoutMs, [&] {
            // Each attempt needs a fresh socket, since exchange() closes the one it was refused
            // on.
            NTSTATUS status = connectToHost(socketPath, timeoutMs, connection.socket);
            if (!NT_SUCCESS(status)) return status;
            Message reply;
            status = exchange(connection, MessageType::WatchDevices, {}, reply, timeoutMs);
            if (!NT_SUCCESS(status)) return status;
            // Two statuses count here: exchange() succeeding means only that a matching reply
            // came, while its payload says whether the host granted the watch.
            NTSTATUS answered = STATUS_DEVICE_NOT_CONNECTED;
            if (!decodeStatus(reply.payload, answered)) return STATUS_DEVICE_NOT_CONNECTED;
            return answered;
        });
        if (NT_SUCCESS(linked)) socket_ = std::move(connection.socket);
        return linked;
    });
}

NTSTATUS DeviceWatch::next(DeviceChange& change, int waitMs) {
    if (!watching()) return STATUS_DEVICE_NOT_CONNECTED;
    return guarded([&] {
        // Nothing begun within waitMs is a quiet host; once a message has
        // begun, a stall inside it is a broken one.
        pollfd waiting{socket_.get(), POLLIN, 0};
        int ready;
        do ready = poll(&waiting, 1, waitMs);
        while (ready < 0 && errno == EINTR);
        // The connection is still good after a timeout, so ended_ stays clear and next() may be
        // called again.
        if (ready == 0) return STATUS_TIMEOUT;
        Message message;
        const Receive received = receiveMessage(socket_.get(), message, {5000, 5000, -1});
        if (received != Receive::Ok || message.header.type != MessageType::DeviceChanged ||
            !decodeDeviceChanged(message.payload, change)) {
            // Marked rather than closed: a closed descriptor's number could be reused, and another
            // thread's shutdown() would then hit an unrelated file.
            ended_ = true;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        return STATUS_SUCCESS;
    });
}

}  // namespace ipc
