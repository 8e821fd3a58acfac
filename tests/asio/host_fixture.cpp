// The in-process host; see host_fixture.h.
#include "tests/asio/host_fixture.h"

#include <chrono>
#include <cstring>

#include "platform/win/registry_store.h"

namespace velmo::testing {
namespace {

// Records what a driver calls back and sets up the in-process host around it. The callbacks take
// no context argument, so the static ones reach their recorder through gRecorder, which the
// constructor sets and the destructor clears; of two recorders alive at once, the later one gets
// the calls. One lock guards the recorded lists and readers get copies, so a test can look while
// the driver's thread appends. AsioHost puts its registry store in place before it loads and
// registers the library, because registration writes there.
HostRecorder* gRecorder = nullptr;

using HResultRoutine = HRESULT (*)();

}  // namespace

HostRecorder::HostRecorder()
    : callbacks_{&HostRecorder::bufferSwitch, &HostRecorder::sampleRateDidChange, &HostRecorder::asioMessage,
                 &HostRecorder::bufferSwitchTimeInfo} {
    gRecorder = this;
}

HostRecorder::~HostRecorder() { gRecorder = nullptr; }

std::vector<LONG> HostRecorder::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

std::vector<double> HostRecorder::rateChanges() const {
    std::lock_guard guard(lock_);
    return rateChanges_;
}

std::vector<HostRecorder::Switch> HostRecorder::switches() const {
    std::lock_guard guard(lock_);
    return switches_;
}

size_t HostRecorder::switchCount() const {
    std::lock_guard guard(lock_);
    return switches_.size();
}

bool HostRecorder::awaitSwitches(size_t count, std::chrono::milliseconds within) const {
    std::unique_lock guard(lock_);
    // Returns at once when enough switches are already recorded, and false when the time runs out
    // first.
    return changed_.wait_for(guard, within, [&] { return switches_.size() >= count; });
}

void HostRecorder::heard(const Switch& heard) {
    // Called before the record is added and without the lock, so the hook may call switches() or
    // switchCount() without deadlock. Both then leave out the switch in progress, and once
    // awaitSwitches(n) succeeds, n hooks have finished.
    if (onSwitch) onSwitch(heard);
    {
        std::lock_guard guard(lock_);
        switches_.push_back(heard);
    }
    changed_.notify_all();
}

void HostRecorder::bufferSwitch(LONG half, ASIOBool) {
    if (gRecorder) gRecorder->heard({half, false, 0, 0, 0.0});
}

ASIOTime* HostRecorder::bufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool) {
    if (gRecorder)
        gRecorder->heard(
            {half, true, time->timeInfo.flags, ToInt64(time->timeInfo.samplePosition), time->timeInfo.sampleRate});
    return nullptr;
}

void HostRecorder::sampleRateDidChange(ASIOSampleRate rate) {
    if (!gRecorder) return;
    std::lock_guard guard(gRecorder->lock_);
    gRecorder->rateChanges_.push_back(rate);
}

LONG HostRecorder::asioMessage(LONG selector, LONG, void*, double*) {
    if (!gRecorder) return 0;
    std::lock_guard guard(gRecorder->lock_);
    gRecorder->messages_.push_back(selector);
    return selector == kAsioSupportsTimeInfo ? gRecorder->supportsTimeInfo : 0;
}

AsioHost::AsioHost(device::Config config) : clientRig_(std::move(config)) {
    win::useRegistryStore(&registry_);
    EXPECT_EQ(clientRig_.startStatus(), STATUS_SUCCESS);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    library_ = LoadLibraryA(VELMO_ASIO_PATH);
    EXPECT_NE(library_, nullptr) << VELMO_ASIO_PATH;
    if (!library_) return;
    auto registerServer = reinterpret_cast<HResultRoutine>(GetProcAddress(library_, "DllRegisterServer"));
    EXPECT_EQ(registerServer ? registerServer() : E_FAIL, S_OK);
}

AsioHost::~AsioHost() {
    // The store is withdrawn last but still inside this body: registry_ is a member and is
    // destroyed only after it, so no lookup can reach a dead store.
    CoUninitialize();
    if (library_) FreeLibrary(library_);
    win::useRegistryStore(nullptr);
}

com::Ref<IASIO> AsioHost::createDriver() {
    com::Ref<IASIO> driver;
    const HRESULT created = CoCreateInstance(velmoasio::kDriverClassId, nullptr, CLSCTX_INPROC_SERVER,
                                             velmoasio::kDriverClassId, driver.putVoid());
    EXPECT_EQ(created, S_OK);
    return driver;
}

void AsioHost::lendPool(size_t bytes) {
    pool_.assign(bytes, 0);
    // Address and size are read when a reply is edited, not when this is called. Calling lendPool
    // again with a larger size can move the memory, so a mapping handed out earlier would no
    // longer be valid.
    clientRig_.link().editReply = [this](std::span<uint8_t> output) {
        DeviceControlRecord record{};
        if (output.size() != sizeof record) return;
        std::memcpy(&record, output.data(), sizeof record);
        if (record.id != 15) return;
        record.address = reinterpret_cast<uint64_t>(pool_.data());
        record.word12 = uint32_t(pool_.size());
        std::memcpy(output.data(), &record, sizeof record);
    };
}

std::vector<DeviceControlRecord> AsioHost::requests(uint32_t id) const {
    std::vector<DeviceControlRecord> out;
    for (const LinkCall& call : const_cast<ClientRig&>(clientRig_).link().controls()) {
        DeviceControlRecord record{};
        if (propertyId(call) != id || call.output.size() != sizeof record) continue;
        std::memcpy(&record, call.output.data(), sizeof record);
        out.push_back(record);
    }
    return out;
}

}  // namespace velmo::testing
