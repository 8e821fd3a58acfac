// The adapter's test bench: see adapter_bench.h.
#include "adapter_bench.h"

#include <cstring>

#include "device/request_match.h"
#include "driver/adapter/saved_pdo.h"

namespace adaptertest {

// Builds a small driver stack over a simulated device and lets tests drive the adapter on it. The
// constructor plugs the device in, attaches a function device above it and publishes the physical
// one in g_SavedPhysicalDeviceObject; start() then creates and initialises the adapter, and the
// destructor undoes this in reverse. Tests seed stored settings before start() and afterwards
// compare registry values and recorded requests, using the byte and text helpers at the end.
Bench::Bench(device::Config config) : device_(std::make_unique<device::SimulatedDevice>(std::move(config))) {
    driver_.DriverExtension = &driver_.extension;
    driver_.extension.DriverObject = &driver_;
    // No driver is loaded into the machine: plugging in only makes the device
    // node (with its driver key); the stack above the bus is ours to build.
    physicalDevice_ = machine_.plug(*device_);
    EXPECT_NE(physicalDevice_, nullptr);
    EXPECT_EQ(IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &functionDevice_), STATUS_SUCCESS);
    EXPECT_NE(IoAttachDeviceToDeviceStack(functionDevice_, physicalDevice_), nullptr);
    g_SavedPhysicalDeviceObject = physicalDevice_;
}

Bench::~Bench() {
    // The adapter goes first, while the device objects it was initialised on still exist.
    release();
    g_SavedPhysicalDeviceObject = nullptr;
    if (functionDevice_) {
        // IoDetachDevice takes the lower device, the one attached to, not the one being removed.
        IoDetachDevice(physicalDevice_);
        IoDeleteDevice(functionDevice_);
    }
    machine_.unplug(*device_);
}

// A failure leaves whatever was already obtained in the members for release() to drop. Call
// release() before starting again, since the pointers are overwritten.
NTSTATUS Bench::start() {
    NTSTATUS status = NewAdapterCommon(&unknown_, GUID_NULL, nullptr, NonPagedPool);
    if (!NT_SUCCESS(status)) return status;
    status = unknown_->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
    if (!NT_SUCCESS(status)) return status;
    return adapter_->Init(nullptr, functionDevice_);
}

void Bench::release() {
    if (adapter_) adapter_->Release();
    // Cleared so that the destructor can call release() again after a test has done so.
    adapter_ = nullptr;
    if (unknown_) unknown_->Release();
    unknown_ = nullptr;
}

std::string Bench::settingsKey() {
    const std::optional<pnp::DeviceNode> node = machine_.nodeOf(*device_);
    EXPECT_TRUE(node.has_value());
    return node ? node->driverKeyPath + "\\Settings" : std::string();
}

// A failed ASSERT leaves only this function; the calling test carries on.
void Bench::storeMixer0(const std::vector<uint8_t>& bytes) {
    const std::string key = settingsKey();
    ASSERT_EQ(registry().createKey(key), registry::Status::Ok);
    ASSERT_EQ(registry().setValue(key, "Mixer0", registry::Value::binary(bytes)), registry::Status::Ok);
}

std::optional<std::vector<uint8_t>> Bench::storedMixer0() {
    const std::optional<registry::Value> value = storedValue("Mixer0");
    if (!value) return std::nullopt;
    // A wrong type fails the test but the bytes are still returned for comparison.
    EXPECT_EQ(value->type, registry::ValueType::Binary);
    return value->data;
}

std::optional<registry::Value> Bench::storedValue(const std::string& name) {
    registry::Value value;
    if (registry().queryValue(settingsKey(), name, value) != registry::Status::Ok) return std::nullopt;
    return value;
}

std::vector<device::TransferRecord> Bench::classRequests() const {
    std::vector<device::TransferRecord> out;
    // Bits 5 and 6 of bmRequestType hold the request type: 0x21 and 0xA1 both mask to 0x20, class,
    // while a vendor request such as 0x40 does not.
    for (const device::TransferRecord& record : device_->transcript().all())
        if ((record.setup.bmRequestType & 0x60) == 0x20) out.push_back(record);
    return out;
}

std::vector<uint8_t> bytesOf(const velmo::DeviceSettingsBlock& block) {
    std::vector<uint8_t> bytes(sizeof block);
    // Low byte first whatever the host order: 0x11223344 becomes 44 33 22 11.
    for (size_t word = 0; word < 26; ++word)
        for (size_t b = 0; b < 4; ++b) bytes[word * 4 + b] = uint8_t(block.words[word] >> (8 * b));
    return bytes;
}

velmo::DeviceSettingsBlock settingsFrom(const std::vector<uint8_t>& bytes) {
    velmo::DeviceSettingsBlock block{};
    // Byte 5 lands in word 1, shifted by 8. Short input leaves the remaining words zero, and bytes
    // beyond the block are ignored.
    for (size_t i = 0; i < bytes.size() && i < sizeof block; ++i)
        block.words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    return block;
}

std::string describeRequest(const device::TransferRecord& record) {
    std::string text = device::describe(record.setup);
    if (!record.data.empty()) text += " : " + device::hex(record.data);
    return text;
}

std::vector<std::string> describeAll(const std::vector<device::TransferRecord>& records) {
    std::vector<std::string> out;
    for (const device::TransferRecord& record : records) out.push_back(describeRequest(record));
    return out;
}

}  // namespace adaptertest
