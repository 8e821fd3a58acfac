// Fuzzes the wave filter's readers of what clients hand in: the header, audio
// range and wave format readers, the format check a stream opens with, and
// both intersections against the pins' own ranges. Input: an operation byte,
// an adapter byte (rate in force, whether it may change, pin, limits), an
// output size byte, then the client's record. The record lies at an odd
// address in a block that ends with it, its FormatSize cut to what it holds
// (the port checks that much), so any read past it or any aligned access is
// caught; it is then run again cut to its FormatSize, which must change
// nothing. Results land in a block of exactly the size offered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "common/rates.h"
#include "driver/wave/wave_description.h"
#include "driver/wave/wave_formats.h"

namespace {

using namespace velmo::wave;

// Ends the process on the first broken rule, since a fuzzing run takes an abort as a crash and
// keeps the input that led to it. The message tells one broken rule from another.
[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The condition is worked out before the call, so anything it loads or divides has already
// happened by the time it is judged. A check that guards a later read must therefore stand in an
// earlier statement than that read.
void check(bool holds, const char* what) {
    if (!holds) failed(what);
}

// Being noreturn is what lets the overrides below that have a return type consist of this one
// call, with no value to return.
[[noreturn]] void unexpected(const char* operation) {
    std::fprintf(stderr, "the format code asked the adapter for %s\n", operation);
    std::abort();
}

// The adapter's rate decisions as the real one makes them; the format code
// may ask for nothing else.
class RateAdapter final : public IAdapterCommon {
public:
    RateAdapter(ULONG current, bool busy) : current_(current), busy_(busy) {}

    // The result equals the rate asked for exactly when the adapter would run at it, and the
    // checks below use that comparison as their test. With 48000 in force and busy, a request for
    // 44100 gives 48000. When not busy, a supported rate comes back as asked and an unsupported
    // one gives 48000. Asking does not change the rate in force, so repeated calls agree.
    ULONG NormalizeSampleRate(ULONG rate) override {
        if (busy_ || rate == current_) return current_;
        return velmo::isSupportedRate(rate) ? rate : current_;
    }
    ULONG GetCurrentRate() override { return current_; }

    LONG QueryInterface(REFIID, PVOID*) override { unexpected("QueryInterface"); }
    ULONG AddRef() override { unexpected("AddRef"); }
    ULONG Release() override { unexpected("Release"); }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT) override { unexpected("Init"); }
    ULONG IsVistaOrLater() override { unexpected("IsVistaOrLater"); }
    ULONG HasMidi() override { unexpected("HasMidi"); }
    void FillPlaybackBuffer(ULONG) override { unexpected("FillPlaybackBuffer"); }
    void ProcessCaptureBuffer(ULONG) override { unexpected("ProcessCaptureBuffer"); }
    void OutputReady(ULONG) override { unexpected("OutputReady"); }
    void BufferSwitched(ULONG, ULONG) override { unexpected("BufferSwitched"); }
    void LockBuffers() override { unexpected("LockBuffers"); }
    void UnlockBuffers() override { unexpected("UnlockBuffers"); }
    ULONG GetInputChannels() override { unexpected("GetInputChannels"); }
    ULONG GetOutputChannels() override { unexpected("GetOutputChannels"); }
    ULONG GetBytesPerSample() override { unexpected("GetBytesPerSample"); }
    ULONG GetBufferFrames() override { unexpected("GetBufferFrames"); }
    ULONG GetLatencyCode() override { unexpected("GetLatencyCode"); }
    ULONG SetLatencyCode(ULONG, ULONG) override { unexpected("SetLatencyCode"); }
    ULONG AnyClientActive() override { unexpected("AnyClientActive"); }
    ULONG ChangeSampleRate(ULONG, ULONG) override { unexpected("ChangeSampleRate"); }
    void SetPassthrough(ULONG) override { unexpected("SetPassthrough"); }
    ULONG SetBufferSink(ULONG, PSTREAMBUFFERSINK) override { unexpected("SetBufferSink"); }
    void CallBufferSink(ULONG, ULONG) override { unexpected("CallBufferSink"); }
    void OnMidiInPacket(ULONG, const ULONG*) override { unexpected("OnMidiInPacket"); }
    NTSTATUS SetChannelBuffer(ULONG, ULONG, ULONG, ULONG, ULONG, PVOID) override { unexpected("SetChannelBuffer"); }
    velmo::ChannelRecord* GetChannelRecord(ULONG, ULONG, ULONG) override { unexpected("GetChannelRecord"); }
    PVOID GetDeviceBuffer(ULONG, ULONG) override { unexpected("GetDeviceBuffer"); }
    velmo::HalfBuffer* GetClientBuffer(ULONG, ULONG) override { unexpected("GetClientBuffer"); }
    NTSTATUS SetClientRunState(ULONG, ULONG, ULONG, ULONG) override { unexpected("SetClientRunState"); }
    NTSTATUS EnableClientChannels(ULONG, ULONG, ULONG, ULONG, ULONG) override { unexpected("EnableClientChannels"); }
    void SetClientHalf(ULONG, ULONG, ULONG) override { unexpected("SetClientHalf"); }
    void ClearClientCapture(ULONG, ULONG) override { unexpected("ClearClientCapture"); }
    void ClearAllBuffers() override { unexpected("ClearAllBuffers"); }
    void ClearDeviceBuffers() override { unexpected("ClearDeviceBuffers"); }
    MixingEngine* Engine() override { unexpected("Engine"); }
    ULONG RegisterClientEvent(ULONG, ULONG, HANDLE, PFILE_OBJECT) override { unexpected("RegisterClientEvent"); }
    PKEVENT GetClientEvent(ULONG) override { unexpected("GetClientEvent"); }
    void SignalClientEvent(ULONG) override { unexpected("SignalClientEvent"); }
    NTSTATUS OnFileClose(PFILE_OBJECT) override { unexpected("OnFileClose"); }
    NTSTATUS GetSettings(velmo::DeviceSettingsBlock*) override { unexpected("GetSettings"); }
    NTSTATUS ApplySettings(const velmo::DeviceSettingsBlock*) override { unexpected("ApplySettings"); }
    NTSTATUS GetStatus(velmo::DeviceStatusBlock*) override { unexpected("GetStatus"); }
    NTSTATUS SaveSettings() override { unexpected("SaveSettings"); }
    NTSTATUS ExchangeClientPointers(ULONG, velmo::DeviceControlRecord*) override {
        unexpected("ExchangeClientPointers");
    }
    NTSTATUS MapSharedBuffer(ULONG, velmo::DeviceControlRecord*, PFILE_OBJECT) override {
        unexpected("MapSharedBuffer");
    }
    NTSTATUS RegisterMidiClient(IMidiInClient*, PULONG) override { unexpected("RegisterMidiClient"); }
    NTSTATUS UnregisterMidiClient(IMidiInClient*) override { unexpected("UnregisterMidiClient"); }
    NTSTATUS QueueMidiOutWord(ULONG) override { unexpected("QueueMidiOutWord"); }
    LONG MidiCaptureOpened() override { unexpected("MidiCaptureOpened"); }
    LONG MidiCaptureClosed() override { unexpected("MidiCaptureClosed"); }
    LONG MidiRenderOpened() override { unexpected("MidiRenderOpened"); }
    LONG MidiRenderClosed() override { unexpected("MidiRenderClosed"); }
    LONG WaveStreamOpened() override { unexpected("WaveStreamOpened"); }
    LONG WaveStreamClosed() override { unexpected("WaveStreamClosed"); }
    ULONG IsMidiOutQueueEmpty() override { unexpected("IsMidiOutQueueEmpty"); }
    ULONG GetDeviceIds(PULONG, PULONG, PULONG) override { unexpected("GetDeviceIds"); }
    ULONG IsDfuOnly() override { unexpected("IsDfuOnly"); }
    NTSTATUS DfuRequest(velmo::DfuRecord*) override { unexpected("DfuRequest"); }
    NTSTATUS ReadRegistryValue(PCWSTR, PVOID, ULONG, PULONG) override { unexpected("ReadRegistryValue"); }
    NTSTATUS WriteRegistryValue(PCWSTR, ULONG, PVOID, ULONG) override { unexpected("WriteRegistryValue"); }

private:
    // Set once per input and changed by no method, so the run on the full record, the run on the
    // cut one and the checks afterwards all see the same adapter.
    ULONG current_;
    bool busy_;
};

// A copy of the client's record at an odd address, ending its block.
class Record {
public:
    // The array from new starts at an even address, so the copy at offset 1 is at an odd one. A
    // 64-byte record gets a 65-byte block and fills offsets 1 to 64; a read of one byte more
    // leaves the allocation, where a heap checker can see it.
    Record(const uint8_t* bytes, size_t size) : block_(new uint8_t[size + 1]), size_(size) {
        std::memcpy(block_.get() + 1, bytes, size);
    }
    // The pointer is misaligned on purpose and may have fewer bytes behind it than a KSDATAFORMAT.
    // Code that receives it must look at FormatSize first and copy fields out bytewise; the checks
    // here go through load for the same reason.
    const KSDATAFORMAT* format() const { return reinterpret_cast<const KSDATAFORMAT*>(block_.get() + 1); }
    const uint8_t* bytes() const { return block_.get() + 1; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> block_;
    size_t size_;
};

// FormatSize is the first field of the structure, so four readable bytes are enough, even for a
// record too short to hold a whole header.
ULONG formatSizeOf(const uint8_t* record) {
    ULONG size;
    std::memcpy(&size, record, sizeof size);
    return size;
}

// Copies the value out, so the address may have any alignment. The caller must know that sizeof(T)
// bytes are there, and T must be a type that can be copied as plain bytes.
template <typename T>
T load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The fill for output blocks before a call. It is not zero, so a callee that clears memory it
// should leave alone is noticed as well.
constexpr uint8_t kUntouched = 0xEE;
// Put into the size result before an intersection runs. Finding it there afterwards shows that a
// refusal reported no size.
constexpr ULONG kUnreported = 0xDEADBEEF;

// True for a length of zero, which happens when a result fills its buffer exactly or no buffer was
// offered.
bool untouched(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != kUntouched) return false;
    return true;
}

// The readers: true exactly when FormatSize covers the record, and then the
// record's own bytes; otherwise nothing written.
template <typename T>
void reads(bool (*reader)(const KSDATAFORMAT*, T*), const Record& record, ULONG needed, size_t from, const char* what) {
    uint8_t out[sizeof(T)];
    // The fill must come before the call, because a refusal is judged by whether every byte of it
    // survived.
    std::memset(out, kUntouched, sizeof out);
    const bool read = reader(record.format(), reinterpret_cast<T*>(out));
    // Wrong in either direction fails: with 64 bytes needed, a FormatSize of 63 must be refused
    // and one of 64 must be accepted.
    if (read != (formatSizeOf(record.bytes()) >= needed)) failed(what);
    // On success the output must match the record's bytes starting at from, which is zero for the
    // header and the audio range and the header's size for the wave format that follows it.
    if (read ? std::memcmp(out, record.bytes() + from, sizeof out) != 0 : !untouched(out, sizeof out)) failed(what);
}

constexpr bool isStreamBits(ULONG bits) { return bits == 16 || bits == 24 || bits == 32; }

// Runs the format check once and tests its answer against the record itself. The status is
// returned so that the caller can compare the full record with the cut one.
NTSTATUS validate(RateAdapter& adapter, const FormatLimits& limits, const Record& record) {
    const NTSTATUS status = ValidateFormat(adapter, limits, record.format());
    check(status == STATUS_SUCCESS || status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_INVALID_PARAMETER,
          "the format check answered with another status");
    // This status covers every refusal not due to the adapter's rate, and nothing more is asked of
    // it. The other two both mean that the structure and limits were accepted, so the checks below
    // apply to STATUS_INVALID_PARAMETER as much as to success.
    if (status == STATUS_INVALID_DEVICE_REQUEST) return status;

    // Past the structure: it holds a PCM wave format of a width a stream carries.
    const uint8_t* bytes = record.bytes();
    const KSDATAFORMAT header = load<KSDATAFORMAT>(bytes);
    check(header.FormatSize >= kWaveFormatSize, "accepted a format too short for its wave format");
    check(header.MajorFormat == KSDATAFORMAT_TYPE_AUDIO && header.SubFormat == KSDATAFORMAT_SUBTYPE_PCM &&
              header.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
          "accepted a format that is not PCM audio");
    const WAVEFORMATEX wave = load<WAVEFORMATEX>(bytes + kHeaderSize);
    // The two layouts are held to different rules: a plain format must declare no extra bytes but
    // may sit in a longer record, while an extensible one must have exactly the extensible
    // FormatSize and may declare more extra bytes than needed.
    const bool plain = wave.wFormatTag == WAVE_FORMAT_PCM && wave.cbSize == 0;
    const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && header.FormatSize == kExtensibleSize &&
                            wave.cbSize >= kExtensibleExtraSize;
    check(plain || extensible, "accepted a wave format of another layout");
    check(wave.nChannels >= limits.minimumChannels && wave.nChannels <= limits.maximumChannels,
          "accepted channels outside the limits");
    check(wave.nSamplesPerSec >= limits.minimumRate && wave.nSamplesPerSec <= limits.maximumRate,
          "accepted a rate outside the limits");
    check(isStreamBits(wave.wBitsPerSample), "accepted a sample width no stream carries");
    // The adapter would run at the rate exactly when it hands it back unchanged. Busy at 48000, a
    // record asking for 44100 must end in STATUS_INVALID_PARAMETER and one asking for 48000 in
    // success.
    const bool runs = adapter.NormalizeSampleRate(wave.nSamplesPerSec) == wave.nSamplesPerSec;
    check(runs == (status == STATUS_SUCCESS), "the rate verdict disagrees with the adapter");
    return status;
}

struct Outcome {
    NTSTATUS status;
    ULONG size;
    std::vector<uint8_t> bytes;  // the buffer as the call left it
};

// Compares the whole buffer offered, fill included, so two runs also differ if one of them wrote
// somewhere the other did not.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.size == b.size && a.bytes == b.bytes;
}

// Holds the arguments that stay the same for one input, so the call can be repeated with another
// record or buffer size. The adapter is held by reference and the range by pointer, so both must
// outlive it. The pin matters to the newer intersection alone; the legacy call does not take it.
struct Intersection {
    RateAdapter& adapter;
    bool legacy;
    ULONG pin;
    const KSDATARANGE* own;

    Outcome run(const Record& record, ULONG bufferSize) const {
        // A fresh block for each run, so nothing carries over between them. The extra byte in
        // front puts the buffer at an odd address while its last byte stays the last of the block.
        std::unique_ptr<uint8_t[]> block(new uint8_t[size_t(bufferSize) + 1]);
        std::memset(block.get(), kUntouched, size_t(bufferSize) + 1);
        // A size of zero goes with a null buffer, which makes the call a query for the size
        // needed.
        uint8_t* buffer = bufferSize ? block.get() + 1 : nullptr;
        Outcome o{STATUS_UNSUCCESSFUL, kUnreported, {}};
        o.status = legacy ? IntersectPcmLegacy(adapter, record.format(), own, bufferSize, buffer, &o.size)
                          : IntersectPcm(adapter, pin, record.format(), own, bufferSize, buffer, &o.size);
        // Taken after the call and without the leading pad byte, so bytes holds exactly bufferSize
        // bytes and is empty for a query.
        o.bytes.assign(block.get() + 1, block.get() + 1 + bufferSize);
        return o;
    }
};

// The wave format's derived fields follow from its own others.
void consistent(const WAVEFORMATEX& wave, ULONG sampleSize) {
    // For 24 bits and 2 channels the frame is 48 / 8 = 6 bytes, which at 48000 frames gives 288000
    // bytes per second. The product is formed in 32 bits, where two 16-bit factors always fit, and
    // is then cut to the width of nBlockAlign.
    check(wave.nBlockAlign == USHORT(ULONG(wave.wBitsPerSample) * wave.nChannels / 8),
          "the block does not hold the frame the format describes");
    check(wave.nAvgBytesPerSec == wave.nSamplesPerSec * ULONG(wave.nBlockAlign), "bytes per second disagree");
    check(sampleSize == wave.nBlockAlign, "the sample size is not the frame size");
}

// Judges a successful result, using its size to tell which of the three layouts it has. The caller
// must already have checked that the size is one of those three and fits the buffer, because the
// loads below rely on it.
void checkResult(const Intersection& x, const Record& record, const Outcome& o) {
    const uint8_t* client = record.bytes();
    const uint8_t* result = o.bytes.data();
    const KSDATAFORMAT header = load<KSDATAFORMAT>(result);
    const KSDATAFORMAT clientHeader = load<KSDATAFORMAT>(client);
    // A client range without a specifier is answered with its own header, byte for byte. There is
    // no wave format behind it, so the remaining checks do not apply.
    if (o.size == kHeaderSize) {
        check(!x.legacy && clientHeader.Specifier == KSDATAFORMAT_SPECIFIER_NONE,
              "a bare header for a range that is not bare");
        check(std::memcmp(result, client, kHeaderSize) == 0, "the header came back changed");
        return;
    }
    const KSDATARANGE_AUDIO clientAudio = load<KSDATARANGE_AUDIO>(client);
    const KSDATARANGE_AUDIO own = load<KSDATARANGE_AUDIO>(reinterpret_cast<const uint8_t*>(x.own));
    check(header.MajorFormat == KSDATAFORMAT_TYPE_AUDIO && header.SubFormat == KSDATAFORMAT_SUBTYPE_PCM,
          "a result that is not PCM audio");
    check(header.FormatSize == o.size, "the result's FormatSize is not its size");

    WAVEFORMATEX wave;
    // The layout is the 64-byte header, two 4-byte words for flags and control, and an 18-byte
    // WAVEFORMATEX: 64 + 8 + 18 = 90.
    if (o.size == kDsoundSize) {
        check(!x.legacy && header.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND, "a 90-byte result for another range");
        check(load<ULONG>(result + kDsoundFlagsOffset) == 0 && load<ULONG>(result + kDsoundControlOffset) == 0,
              "flags or control word set in a 90-byte result");
        wave = load<WAVEFORMATEX>(result + kDsoundWaveFormatOffset);
        check(wave.wFormatTag == WAVE_FORMAT_PCM && wave.cbSize == 0, "a 90-byte result not plain PCM");
    } else {
        check(o.size == kExtensibleSize, "a result of another size");
        check(header.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "an extensible result not marked as one");
        const WAVEFORMATEXTENSIBLE ext = load<WAVEFORMATEXTENSIBLE>(result + kHeaderSize);
        wave = ext.Format;
        check(wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.cbSize == kExtensibleExtraSize,
              "extensible result of another layout");
        check(ext.Samples.wValidBitsPerSample == wave.wBitsPerSample, "valid bits are not the sample width");
        check(ext.dwChannelMask == channelMask(wave.nChannels), "speakers do not match the channels");
        check(ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM, "extensible result not PCM");

        // The structure a stream opens with; within open limits only the rate may be refused.
        Record back(result, kExtensibleSize);
        // Limits this wide keep channels and rate range out of the verdict, so a refusal points at
        // the structure or at the adapter's rate.
        const FormatLimits open{0, 0xFFFFFFFF, 0, 0xFFFFFFFF};
        const NTSTATUS verdict = ValidateFormat(x.adapter, open, back.format());
        // The legacy intersection takes its width from the client, which may name one that no
        // stream carries, so the verdict is tested for stream widths alone. A legacy result at a
        // rate the adapter would not run at is expected to be refused here; the comparison with
        // the rate in force further down then reports it.
        if (isStreamBits(wave.wBitsPerSample))
            check(verdict == (x.legacy && x.adapter.NormalizeSampleRate(wave.nSamplesPerSec) != wave.nSamplesPerSec
                                  ? STATUS_INVALID_PARAMETER
                                  : STATUS_SUCCESS),
                  "the format check refuses an intersection's result");
    }
    // Has to follow both branches, since each fills wave from a different offset.
    consistent(wave, header.SampleSize);

    // The legacy rules differ from the newer ones: channels are the smaller of the two maxima, so
    // 8 against 2 gives 2; the rate is the one in force whatever range the client gave; and the
    // width is the client's maximum, not lowered to the pin's.
    if (x.legacy) {
        check(wave.nChannels == std::min(clientAudio.MaximumChannels, own.MaximumChannels), "legacy channels");
        check(wave.nSamplesPerSec == x.adapter.GetCurrentRate(), "legacy result not at the rate in force");
        check(wave.wBitsPerSample == clientAudio.MaximumBitsPerSample, "legacy result not the client's widest");
        return;
    }
    check(wave.nChannels == 2, "a result that is not stereo");
    // The smaller maximum wins: a client offering up to 32 bits on a pin whose range ends at 24
    // must get 24.
    check(wave.wBitsPerSample == std::min(clientAudio.MaximumBitsPerSample, own.MaximumBitsPerSample),
          "a result of another width");
    // Both pins offer the rate the adapter would run at, within the client's range.
    check(wave.nSamplesPerSec == x.adapter.NormalizeSampleRate(clientAudio.MinimumSampleFrequency),
          "result not at the adapter's rate");
    // Needed besides the comparison above, because the adapter's answer may lie outside what the
    // client asked for. Busy at 48000 with a client range of 88200 to 96000, the adapter answers
    // 48000, and a success at that rate must fail here.
    check(wave.nSamplesPerSec >= clientAudio.MinimumSampleFrequency &&
              wave.nSamplesPerSec <= clientAudio.MaximumSampleFrequency,
          "result rate outside the client's range");
}

// Runs the intersection on the full record, then on the cut one, and then as a size query, and
// holds the three answers against each other.
void intersect(const Intersection& x, const Record& record, const Record& cut, ULONG bufferSize) {
    const Outcome o = x.run(record, bufferSize);
    switch (o.status) {
        case STATUS_SUCCESS:
            // Must come first: the next checks subtract the size from bufferSize and read the
            // result, and a larger size would wrap the subtraction and lead past the buffer.
            // Together with the check after it, this also rules out success for a buffer of zero
            // bytes.
            check(o.size <= bufferSize, "a result larger than the buffer");
            check(o.size == kHeaderSize || o.size == kDsoundSize || o.size == kExtensibleSize, "a result of no size");
            check(untouched(o.bytes.data() + o.size, bufferSize - o.size), "written past the result");
            checkResult(x, record, o);
            break;
        // The answer to a size query and to nothing else. The legacy intersection has a single
        // result layout, so it may name just the extensible size.
        case STATUS_BUFFER_OVERFLOW:
            check(bufferSize == 0, "overflow reported for a buffer");
            check(o.size == kExtensibleSize || (!x.legacy && (o.size == kHeaderSize || o.size == kDsoundSize)),
                  "a size query answered with no result's size");
            break;
        // The three refusals share one rule: neither the size nor any byte of the buffer may have
        // been touched.
        case STATUS_BUFFER_TOO_SMALL:
        case STATUS_INVALID_PARAMETER:
        case STATUS_NO_MATCH:
            check(o.size == kUnreported, "a size reported with a refusal");
            check(untouched(o.bytes.data(), o.bytes.size()), "a refusal wrote to the buffer");
            break;
        default: failed("the intersection answered with another status");
    }
    check(x.run(cut, bufferSize) == o, "bytes past FormatSize changed the intersection");

    // The size the query reports is the one a buffer must have.
    if (bufferSize == 0) return;
    const Outcome query = x.run(record, 0);
    // A refusal must not depend on the buffer: if the query finds no match, a request with a
    // buffer must answer the same. Otherwise the queried size is the exact threshold. For a query
    // answering 90, a buffer of 89 must be too small and one of 90 must not be, and a success must
    // then report 90.
    if (query.status != STATUS_BUFFER_OVERFLOW) {
        check(o.status == query.status, "the query and the request refused differently");
    } else if (bufferSize < query.size) {
        check(o.status == STATUS_BUFFER_TOO_SMALL, "a buffer below the queried size taken");
    } else {
        check(o.status != STATUS_BUFFER_TOO_SMALL, "a buffer of the queried size refused");
        check(o.status != STATUS_SUCCESS || o.size == query.size, "a result of another size than queried");
    }
}

// Output sizes around each result's; bytes past the table are sizes themselves.
constexpr ULONG kBufferSizes[] = {0, 1, 63, 64, 65, 89, 90, 91, 103, 104, 105, 256};

}  // namespace

// Turns one input into an adapter, limits and two copies of the record, then runs the one
// operation it selects. All of this is built anew on each call, so an input behaves the same
// whatever ran before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The record holds its FormatSize at least.
    if (size < 3 + sizeof(ULONG)) return 0;
    const uint8_t operation = data[0];
    const uint8_t setting = data[1];
    // A byte below 12 is an index, so 3 gives 64 and 6 gives 90. From 12 up the byte is the size
    // itself; 256 is out of a byte's reach and comes from the table, at index 11.
    const ULONG bufferSize = data[2] < std::size(kBufferSizes) ? kBufferSizes[data[2]] : data[2];
    std::vector<uint8_t> bytes(data + 3, data + size);
    // A 70-byte record claiming 1000 is set to 70, while one claiming 40 keeps 40 and has 30 bytes
    // beyond its FormatSize. The value must be written back before the two copies are made, so
    // that both carry it.
    const ULONG formatSize = std::min<ULONG>(formatSizeOf(bytes.data()), ULONG(bytes.size()));
    std::memcpy(bytes.data(), &formatSize, sizeof formatSize);
    const Record record(bytes.data(), bytes.size());
    // Ends where FormatSize says, so a reader that goes further leaves the block. At least four
    // bytes are kept, because FormatSize itself is read even when it is 0.
    const Record cut(bytes.data(), std::max<size_t>(formatSize, sizeof(ULONG)));

    // The low three bits pick the rate, wrapped to the table's length, and the next bit makes the
    // adapter busy. A setting of 0x5A gives rate index 2 before wrapping, a busy adapter, pin 1
    // and open limits.
    RateAdapter adapter(velmo::kSampleRates[(setting & 7) % velmo::kSampleRates.size()], setting & 8);
    // Two bits give 0 to 3, and the value indexes the filter's pins below, so the descriptor must
    // have at least four.
    const ULONG pin = (setting >> 4) & 3;
    const FormatLimits limits = setting & 0x40 ? FormatLimits{0, 0xFFFFFFFF, 0, 0xFFFFFFFF} : kFormatLimits;

    // The remainders 0 to 2 test a reader each, 3 the format check, 4 the newer intersection and 5
    // the legacy one; an operation byte of 11 therefore runs the legacy one.
    switch (operation % 6) {
        case 0:
            reads(ReadHeader, record, kHeaderSize, 0, "header read");
            reads(ReadHeader, cut, kHeaderSize, 0, "header read, cut");
            break;
        case 1:
            reads(ReadAudioRange, record, kAudioRangeSize, 0, "audio range read");
            reads(ReadAudioRange, cut, kAudioRangeSize, 0, "audio range read, cut");
            break;
        case 2:
            reads(ReadWaveFormat, record, kWaveFormatSize, kHeaderSize, "wave format read");
            reads(ReadWaveFormat, cut, kWaveFormatSize, kHeaderSize, "wave format read, cut");
            break;
        case 3:
            // Each call also makes its own checks on the record it is given; the comparison adds
            // that the bytes beyond FormatSize had no say in the status.
            check(validate(adapter, limits, record) == validate(adapter, limits, cut),
                  "bytes past FormatSize changed the format check");
            break;
        default: {
            // The pin's own range, as the port hands it in.
            const KSDATARANGE* own = FilterDescriptor().Pins[pin].KsPinDescriptor.DataRanges[0];
            const Intersection x{adapter, operation % 6 == 5, pin, own};
            intersect(x, record, cut, bufferSize);
            break;
        }
    }
    return 0;
}
