// The wave miniport's fixture: the real driver started on the simulated device
// through plug and play, and its "Wave" miniport as the cyclic wave port bound
// it, reached by name. The test plays the port's system side: it builds data
// ranges and formats, opens streams, joins their service groups, and calls
// what the port would call.
//
// Unless a test lets it run, the device refuses to open its playback
// streaming interface, so entering RUN does not start the USB engine and the
// test makes each ServiceBuffer call the way the adapter makes it (under the
// buffer lock). Streaming tests lift that and move the clock instead.
//
// Test code: it may allocate, but never from the kernel pool, and its
// service-group members never wait (they run at dispatch level).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/adapter/adapter_common.h"
#include "platform/com/unknown.h"
#include "platform/portcls/portcls.h"
#include "tests/support/rig.h"

namespace wavetest {

// Formats and ranges -------------------------------------------------------------------

// A plain WAVEFORMATEX format (tag 1), header sizes filled in, block align and
// bytes per second from the others.
KSDATAFORMAT_WAVEFORMATEX pcmFormat(USHORT channels, ULONG rate, USHORT bits);
// A WAVEFORMATEXTENSIBLE format of 104 bytes; valid bits 0 means all of them.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensibleFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits = 0);
// A client's audio range.
KSDATARANGE_AUDIO clientRange(ULONG maximumChannels, ULONG minimumBits, ULONG maximumBits, ULONG minimumRate,
                              ULONG maximumRate, const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

// The wave format inside a format or result, read the way a client reads it.
WAVEFORMATEX waveOf(const void* format, size_t offset = 64);
// "xx xx ..." of `size` bytes, for messages.
std::string hexBytes(const void* bytes, size_t size);

// A record copied into a heap block of exactly `size` bytes, so that a read
// past its end is a sanitizer's finding, not luck.
class ExactBlock {
public:
    ExactBlock(const void* record, size_t size);
    ~ExactBlock() { delete[] bytes_; }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    template <typename T>
    const T* as() const {
        return reinterpret_cast<const T*>(bytes_);
    }

private:
    uint8_t* bytes_;
};

// Streams ------------------------------------------------------------------------------

// What NewStream hands out, released together (stream last).
struct OpenStream {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;

    OpenStream() = default;
    OpenStream(OpenStream&& other) noexcept { *this = std::move(other); }
    OpenStream& operator=(OpenStream&& other) noexcept;
    ~OpenStream() { release(); }
    void release();
    explicit operator bool() const { return stream != nullptr; }

    IStreamBufferSink* sink() const;  // not counted; the stream holds it
    PUCHAR buffer() const { return static_cast<PUCHAR>(dma->SystemAddress()); }
    ULONG position() const;
};

// A member of a stream's service group, as the port's pin joins it: counts
// the services and runs `onService` for each, at dispatch level. Not counted:
// it lives as long as the test and leaves the group before it goes.
class GroupMember final : public IServiceSink {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void RequestService() override;

    std::function<void()> onService;
    ULONG services() const { return services_; }

private:
    ULONG services_ = 0;
};

class WaveTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    IAdapterCommon& adapter() { return *adapter_; }
    IMiniportWaveCyclic& miniport() { return *miniport_; }

    OpenStream open(ULONG pin, const void* format);
    OpenStream openPlayback(USHORT bits = 16, ULONG rate = 48000) {
        const auto format = pcmFormat(2, rate, bits);
        return open(0, &format);
    }
    OpenStream openCapture(USHORT bits = 16, ULONG rate = 48000) {
        const auto format = pcmFormat(2, rate, bits);
        return open(2, &format);
    }
    // One ServiceBuffer as the engine makes it: inside LockBuffers.
    void service(const OpenStream& open);

    // The settings word as the control panel changes it: read, change, apply.
    void setWord(ULONG offset, ULONG value);
    // SET_INTERFACE requests to interface 2's streaming setting: one per start of the USB engine.
    size_t streamingStarts();
    void letStreamingRun();
    // Runs `operation` on a thread of its own while device time passes, one
    // microframe at a time: stopping the USB engine waits for its transfers.
    void whileTimePasses(const std::function<void()>& operation);

    // Settings the test wants before the device starts.
    virtual device::Config deviceConfig() { return {}; }

    std::unique_ptr<velmo::testing::Rig> rig;
    IAdapterCommon* adapter_ = nullptr;
    IMiniportWaveCyclic* miniport_ = nullptr;  // counted
};

// The registered "Wave" miniport of a started rig, with a reference; null if none.
IMiniportWaveCyclic* waveMiniportOf(velmo::testing::Rig& rig);

}  // namespace wavetest
