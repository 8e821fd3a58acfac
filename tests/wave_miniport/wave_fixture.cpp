// The wave fixture's pieces: format and range builders, the stream handle,
// the service-group member and the rig around the registered miniport.
#include "tests/wave_miniport/wave_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "device/faults.h"
#include "device/request_match.h"
#include "platform/portcls/inspect.h"
#include "tests/support/time_passing.h"

namespace wavetest {

namespace {

// SET_INTERFACE (USB 2.0, 9.4.10) of the playback interface to its streaming setting.
const device::RequestMatch kOpenPlayback{0x01, 0x0B, 1, 1};
// The same for the capture interface, which every start of the USB engine sends first.
const device::RequestMatch kOpenCapture{0x01, 0x0B, 1, 2};

// SampleSize is the third value and starts at zero. The two format builders fill it in afterwards,
// while a client range leaves it at zero.
KSDATAFORMAT header(ULONG size, const GUID& specifier) {
    return {size, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
}

WAVEFORMATEX wave(USHORT tag, USHORT channels, ULONG rate, USHORT bits, USHORT extra) {
    // Multiplying before dividing keeps odd widths whole across a frame: 2 channels of 20 bits
    // give 40 / 8 = 5 bytes. Two channels of 24 bits give 6, and at 48000 Hz that makes 288000
    // bytes per second.
    const USHORT align = USHORT(channels * bits / 8);
    return {tag, channels, rate, rate * align, align, bits, extra};
}

}  // namespace

KSDATAFORMAT_WAVEFORMATEX pcmFormat(USHORT channels, ULONG rate, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    // The size comes from the constant and not from sizeof, which would also count any padding at
    // the end of the struct.
    format.DataFormat = header(kWaveFormatExFormatSize, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    format.DataFormat.SampleSize = USHORT(channels * bits / 8);
    format.WaveFormatEx = wave(WAVE_FORMAT_PCM, channels, rate, bits, 0);
    return format;
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensibleFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    format.DataFormat = header(sizeof format, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    format.DataFormat.SampleSize = USHORT(channels * bits / 8);
    // 22 is the number of bytes that follow the plain WAVEFORMATEX: 2 for the valid bits, 4 for
    // the channel mask and 16 for the subformat GUID.
    format.WaveFormatExt.Format = wave(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits, 22);
    format.WaveFormatExt.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    format.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

KSDATARANGE_AUDIO clientRange(ULONG maximumChannels, ULONG minimumBits, ULONG maximumBits, ULONG minimumRate,
                              ULONG maximumRate, const GUID& specifier) {
    // The limits go in as given, with no check that a minimum lies below its maximum.
    return {header(sizeof(KSDATARANGE_AUDIO), specifier),
            maximumChannels,
            minimumBits,
            maximumBits,
            minimumRate,
            maximumRate};
}

WAVEFORMATEX waveOf(const void* format, size_t offset) {
    WAVEFORMATEX out;
    // Copying avoids reading through a pointer that may not be aligned for the struct. The caller
    // must supply at least offset plus sizeof(WAVEFORMATEX) bytes.
    std::memcpy(&out, static_cast<const uint8_t*>(format) + offset, sizeof out);
    return out;
}

std::string hexBytes(const void* bytes, size_t size) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(part, sizeof part, "%02x", static_cast<const uint8_t*>(bytes)[i]);
        // The separator goes before each byte except the first, so the text has no trailing blank.
        // Byte 16, the seventeenth, starts the second line.
        if (i) out += (i % 16 == 0) ? "\n" : " ";
        out += part;
    }
    return out;
}

ExactBlock::ExactBlock(const void* record, size_t size) : bytes_(new uint8_t[size]) {
    std::memcpy(bytes_, record, size);
}

// OpenStream --------------------------------------------------------------------------------------

OpenStream& OpenStream::operator=(OpenStream&& other) noexcept {
    // Without this test a self-move would release the references and leave the object empty.
    if (this != &other) {
        // What the target held is let go before it takes over the new pointers. The move
        // constructor also comes through here, with null members, so nothing is released then.
        release();
        status = other.status;
        stream = std::exchange(other.stream, nullptr);
        dma = std::exchange(other.dma, nullptr);
        group = std::exchange(other.group, nullptr);
    }
    return *this;
}

void OpenStream::release() {
    // Each pointer is cleared as it is released, so a second call, or the destructor after an
    // explicit call, finds nothing to do.
    if (group) std::exchange(group, nullptr)->Release();
    if (dma) std::exchange(dma, nullptr)->Release();
    if (stream) std::exchange(stream, nullptr)->Release();
}

IStreamBufferSink* OpenStream::sink() const {
    IStreamBufferSink* sink = nullptr;
    if (stream->QueryInterface(IID_IStreamBufferSink, reinterpret_cast<PVOID*>(&sink)) != STATUS_SUCCESS)
        return nullptr;
    // The query added a reference, which is given back at once. The result is therefore valid only
    // while this object keeps its stream.
    sink->Release();
    return sink;
}

ULONG OpenStream::position() const {
    // The status of GetPosition is dropped, so this preset value is what a test sees if the call
    // writes nothing.
    ULONG position = 0xFFFFFFFF;
    stream->GetPosition(&position);
    return position;
}

// GroupMember --------------------------------------------------------------------------------------

LONG GroupMember::QueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown || iid == IID_IServiceSink) {
        *object = static_cast<IServiceSink*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void GroupMember::RequestService() {
    // Counting comes first, so onService already sees its own call in services(): 1 during the
    // first one.
    ++services_;
    if (onService) onService();
}

// WaveTest ----------------------------------------------------------------------------------------

IMiniportWaveCyclic* waveMiniportOf(velmo::testing::Rig& rig) {
    PMINIPORT miniport = pc::subdeviceMiniport(rig.functionDevice(), "Wave");
    if (!miniport) return nullptr;
    IMiniportWaveCyclic* wave = nullptr;
    miniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&wave));
    // This gives back the lookup's reference. The one from QueryInterface stays with the result,
    // and the caller must release it.
    miniport->Release();
    return wave;
}

void WaveTest::SetUp() {
    // The virtual deviceConfig is called here and not in a constructor, so a derived test's
    // override takes effect.
    rig = std::make_unique<velmo::testing::Rig>(deviceConfig());
    ASSERT_EQ(rig->start(), STATUS_SUCCESS);
    adapter_ = rig->adapter();
    ASSERT_NE(adapter_, nullptr);
    miniport_ = waveMiniportOf(*rig);
    ASSERT_NE(miniport_, nullptr);
    rig->device().faults().add(device::Fault::stall(kOpenPlayback).always());
}

void WaveTest::TearDown() {
    // A failed assertion in SetUp still leads here, perhaps with no miniport yet. The reference
    // must go before the rig that the miniport belongs to.
    if (miniport_) miniport_->Release();
    miniport_ = nullptr;
    rig.reset();
}

OpenStream WaveTest::open(ULONG pin, const void* format) {
    OpenStream out;
    // Pin 2 is opened as capture and other pins as playback. A refusal is returned in status for
    // the test to judge.
    out.status = miniport().NewStream(&out.stream, nullptr, NonPagedPool, pin, pin == 2 ? TRUE : FALSE,
                                      static_cast<const KSDATAFORMAT*>(format), &out.dma, &out.group);
    return out;
}

void WaveTest::service(const OpenStream& open) {
    IStreamBufferSink* sink = open.sink();
    // This returns before the lock is taken, so a missing sink cannot leave the buffers locked.
    // The status is likewise checked only after unlocking.
    ASSERT_NE(sink, nullptr);
    adapter().LockBuffers();
    const NTSTATUS status = sink->ServiceBuffer(0);
    adapter().UnlockBuffers();
    EXPECT_EQ(status, STATUS_SUCCESS);
}

void WaveTest::setWord(ULONG offset, ULONG value) {
    velmo::DeviceSettingsBlock block;
    // The whole block is read first so that applying it changes one word and hands the others back
    // as they were.
    adapter().GetSettings(&block);
    block.set(offset, value);
    adapter().ApplySettings(&block);
}

size_t WaveTest::streamingStarts() { return rig->device().transcript().count(kOpenCapture); }

// This clears the fault list, not just the stall from SetUp, so a test's own faults belong after
// this call.
void WaveTest::letStreamingRun() { rig->device().faults().clear(); }

void WaveTest::whileTimePasses(const std::function<void()>& operation) {
    velmo::testing::whileTimePasses(&rig->clock(), operation, "wave test");
}

}  // namespace wavetest
