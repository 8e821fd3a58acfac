// The kernel side of the control surface as a requester sees it: the driver
// started on the simulated device through the rig, its topology filter opened
// with a create request, and property requests sent as IOCTL_KS_PROPERTY
// request packets built the way the I/O manager builds them for a handle
// (header in Type3InputBuffer, value in UserBuffer). What comes back is what
// any peer sees: the status and the count of value bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/device_control.h"
#include "platform/ks/ks.h"
#include "tests/support/rig.h"

namespace velmo::testing {

// The verbs of a property request.
inline constexpr ULONG GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

struct Reply {
    NTSTATUS status;
    ULONG_PTR bytes;  // IoStatus.Information
};

// One IOCTL_KS_PROPERTY (or another control code) on `file`; `value` may be
// null. The buffers stay the caller's.
Reply sendDeviceControl(PDEVICE_OBJECT device, FILE_OBJECT& file, const void* input, ULONG inputLength, void* value,
                        ULONG valueLength, ULONG ioControlCode = IOCTL_KS_PROPERTY);

// Request headers as clients write them.
std::vector<uint8_t> filterProperty(const GUID& set, ULONG id, ULONG verb);
std::vector<uint8_t> nodeProperty(const GUID& set, ULONG id, ULONG verb, ULONG node);
std::vector<uint8_t> channelProperty(const GUID& set, ULONG id, ULONG verb, ULONG node, LONG channel);

// Bytes that no request wrote: value buffers start filled with them.
inline constexpr uint8_t kFill = 0xEE;
// What a stalled control request completes with, as the USB layer reports it.
inline constexpr NTSTATUS kStalled = STATUS_UNSUCCESSFUL;

template <typename Record>
std::vector<uint8_t> bytesOf(const Record& record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}
template <typename Record>
Record recordOf(std::span<const uint8_t> bytes) {
    Record record{};
    std::memcpy(&record, bytes.data(), bytes.size() < sizeof record ? bytes.size() : sizeof record);
    return record;
}
uint32_t wordAt(std::span<const uint8_t> bytes, size_t offset);
void putWord(std::span<uint8_t> bytes, size_t offset, uint32_t value);

// The started driver with its topology filter open.
class TopologyFilter {
public:
    explicit TopologyFilter(device::Config config = {});
    ~TopologyFilter();
    TopologyFilter(const TopologyFilter&) = delete;
    TopologyFilter& operator=(const TopologyFilter&) = delete;

    // Starts the device and opens "Topology"; the first failing status.
    NTSTATUS open();

    Rig& rig() { return rig_; }
    device::SimulatedDevice& device() { return rig_.device(); }
    FILE_OBJECT& file() { return file_; }

    Reply send(const std::vector<uint8_t>& input, void* value, ULONG valueLength);
    // A device-control request at filter level; `value` is sent as it is and
    // receives the reply in place.
    Reply control(ULONG id, ULONG verb, std::vector<uint8_t>& value);

    // GET 1 and GET 5, for before-and-after comparisons.
    DeviceSettingsBlock settings();
    DeviceStatusBlock status();

private:
    Rig rig_;
    FILE_OBJECT file_{};
    bool opened_ = false;
};

// The control requests the device received since the last clearTranscript(),
// one line each: "21 01 0007 0003 0004 : 01 02 03 04" (OUT data after the colon).
std::vector<std::string> requestsSeen(const device::SimulatedDevice& device);

}  // namespace velmo::testing
