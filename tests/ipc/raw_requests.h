// What the stream tests across the host's socket (audio, MIDI) do with raw
// connections and the server: messages as a broken peer may send them, a
// request whose reply's status is all that counts, and waiting for the
// server to have ended the connections it should have. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "platform/ipc/server.h"
#include "tests/ipc/ipc_test_support.h"

namespace ipc::testing {

// A whole message as a broken peer may send it, or a well-formed one.
inline std::vector<uint8_t> message(MessageType type, const std::vector<uint8_t>& payload = {},
                                    uint32_t claimedLength = UINT32_MAX) {
    RawHeader header;
    header.type = uint16_t(type);
    header.payloadLength = claimedLength == UINT32_MAX ? uint32_t(payload.size()) : claimedLength;
    std::vector<uint8_t> bytes = bytesOf(header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A request on a raw connection and the status its reply leads with.
inline NTSTATUS rawRequest(int socket, MessageType type, const std::vector<uint8_t>& payload) {
    if (!sendMessage(socket, type, 1, payload, kWaitMs)) return STATUS_UNSUCCESSFUL;
    Message reply;
    if (!receiveReply(socket, reply) || reply.payload.size() < 4) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    decodeStatus(std::span(reply.payload).first(4), status);
    return status;
}

// Until the server serves exactly `count` connections; what the ended ones
// did is then visible to the test.
inline bool servingExactly(const Server& server, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (server.connections() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ipc::testing
