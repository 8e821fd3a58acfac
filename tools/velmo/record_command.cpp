// `velmo record FILE --seconds N [--rate HZ] [--bits B]`: the values and the
// file's place checked, the capture stream opened at the rate in force (or
// the one given), read for exactly N seconds of frames into the file, which
// is put in place once complete. Ctrl-C, or a stream lost midway, still
// leaves a complete file of what was recorded. See audio_commands.h.
#include <cmath>
#include <vector>

#include "common/device_control.h"
#include "devclient/device_interface.h"
#include "tools/velmo/audio_commands.h"
#include "tools/velmo/audio_stream.h"
#include "tools/velmo/device_counters.h"
#include "tools/velmo/sample_packing.h"
#include "tools/velmo/session.h"
#include "tools/velmo/sndfile_library.h"
#include "tools/velmo/sound_file.h"
#include "tools/velmo/stream_failures.h"
#include "tools/velmo/stream_progress.h"
#include "tools/velmo/stream_report.h"

namespace velmo::cli {

namespace {

// Runs a recording from its options to a committed file. runRecord() checks the options and
// reserves the file before it opens the device; the default rate comes from the device's status,
// so the frame total and the WAV size check have to wait for it. Recorder then moves chunks from
// the capture stream through unpackSamples() into the RecordingFile, whose frame count is the
// measure of progress. When the loop ends, whether complete, interrupted or failed, runRecord()
// commits what was written, except after a failure with no frames.
constexpr uint32_t kDefaultBits = 24;
// A WAV file's sizes are 32-bit: its data must stay below 4 GiB, header included.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 4096;

class Recorder {
public:
    Recorder(Environment& env, OpenStream& stream, const audio::Format& format, uint64_t total, RecordingFile& file,
             StreamProgress& progress)
        : env_(env),
          link_(stream.link()),
          stream_(stream.id()),
          format_(format),
          total_(total),
          file_(file),
          progress_(progress) {}

    // Records `total` frames or until Ctrl-C: false on a failure.
    bool record();

    bool stoppedEarly() const { return ending_.stoppedEarly(); }
    const Failure& failure() const { return ending_.failure(); }
    // Counts what the file has taken, not what the stream delivered, so it stays right when a
    // write fails midway.
    uint64_t recorded() const { return file_.frames(); }

private:
    Environment& env_;
    audio::AudioLink& link_;
    uint64_t stream_;
    audio::Format format_;
    uint64_t total_;
    RecordingFile& file_;
    StreamProgress& progress_;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> samples_;
    // Initialized from env_, so it has to be declared after it: members are initialized in
    // declaration order.
    StreamEnding ending_{env_};
};

bool Recorder::record() {
    const NTSTATUS started = link_.start(stream_);
    if (!NT_SUCCESS(started)) return ending_.failed(started, "starting the capture stream");
    const uint32_t frameBytes = format_.frameBytes();
    uint64_t lastMoved = env_.nowMs();
    while (file_.frames() < total_) {
        if (env_.interrupted()) {
            // Ctrl-C is not a failure: record() returns true and stoppedEarly() tells the caller
            // why the count is short.
            ending_.stop();
            return true;
        }
        // The last chunk shrinks to what is missing, so the file never gets more than total_
        // frames: with 100 frames to go, at most 100 are asked for.
        const uint64_t want = std::min<uint64_t>(chunkFrames(format_.rate), total_ - file_.frames());
        bytes_.resize(want * frameBytes);
        uint32_t got = 0;
        const NTSTATUS status = link_.readWhole(stream_, bytes_, got, kStreamWaitMs);
        if (!NT_SUCCESS(status)) return ending_.failed(status, "recording");
        // Rounded down to whole frames, since the samples are unpacked as stereo pairs: with
        // 6-byte frames, 20 bytes received count as 18.
        const size_t whole = std::min<size_t>(got - got % frameBytes, bytes_.size());
        if (whole == 0) {
            // A single empty read is normal and is tried again. Only kStreamStallMs without a
            // whole frame, counted from the start or from the last chunk that brought audio, ends
            // the recording.
            if (env_.nowMs() - lastMoved >= kStreamStallMs)
                return ending_.failWith("the device delivered no audio for " + std::to_string(kStreamStallMs / 1000) +
                                        " s: is it streaming?");
            continue;
        }
        lastMoved = env_.nowMs();
        unpackSamples(std::span<const uint8_t>(bytes_).first(whole), format_.bitsPerSample, samples_);
        std::string error;
        // Frames from earlier chunks stay counted in the file, so the caller can still keep them
        // after this failure.
        if (!file_.write(samples_, error)) return ending_.failWith(error);
        progress_.samples(samples_);
        progress_.at(file_.frames());
    }
    return true;
}

std::string bitsText(uint32_t bits) { return std::to_string(bits) + "-bit"; }

}  // namespace

int runRecord(Environment& env, const Command& command) {
    const std::string& path = *command.argument;
    // Dereferenced without a check, as is the argument above: the command has to arrive with both
    // the file and --seconds present.
    const std::string& secondsText = *command.option(Option::Seconds);
    const std::optional<double> seconds = parseSeconds(secondsText);
    if (!seconds) return fail(env, kExitUsage, "record: " + secondsRefusal(secondsText));
    std::optional<uint32_t> rate;
    if (const std::optional<std::string>& given = command.option(Option::Rate)) {
        rate = parseRate(*given);
        if (!rate) return fail(env, kExitUsage, "record: " + rateRefusal(*given));
    }
    uint32_t bits = kDefaultBits;
    if (const std::optional<std::string>& given = command.option(Option::Bits)) {
        const std::optional<uint32_t> parsed = parseBits(*given);
        if (!parsed) return fail(env, kExitUsage, "record: " + bitsRefusal(*given));
        bits = *parsed;
    }
    std::string error;
    // Tried before the file is reserved and the device opened, so a library that cannot be loaded
    // ends the command before either is touched.
    if (sndfile(error) == nullptr) return fail(env, kExitFailed, "record: " + error);
    const Container container = containerFor(path);
    if (!canWrite(container, bits))
        return fail(env, kExitUsage,
                    "record: " + std::string(containerText(container)) + " files do not hold " + bitsText(bits) +
                        " samples: record them into a .wav file, or give --bits 24");
    RecordingFile file;
    if (!file.reserve(path, error)) return fail(env, kExitUsage, "record: " + error);
    noteRemovedLeftovers(env, file.removedLeftovers());
    // From here on Ctrl-C ends in a complete file (maybe an empty one), never
    // in a temporary file left behind.
    env.catchInterrupts();

    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceStatusBlock before{};
    if (!device.GetStatus(&before)) return fail(env, kExitFailed, "record: the driver refused to report the rate");
    // Without --rate the recording follows the rate the device reports; before.rate is also kept
    // for the rate-change text in the final report.
    const audio::Format format{rate.value_or(before.rate), 2, bits};
    // Rounded to the nearest frame, and at least one, so that a tiny duration still records
    // something: 2.5 s at 44100 Hz is 110250 frames, while 0.00001 s at 48000 Hz rounds to 0 and
    // becomes 1.
    const uint64_t total = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*seconds * format.rate)));
    // Refused up front rather than hours into the recording. With 6-byte frames at 48000 Hz,
    // 288000 bytes a second reach the limit after about 14913 s, a little over four hours.
    if (container == Container::Wav && total * format.frameBytes() > kWavDataLimit)
        return fail(env, kExitUsage,
                    "record: " + amountText(total, format.rate) + " of " + bitsText(bits) +
                        " stereo do not fit in a WAV file (4 GiB): record less, or into a .flac file");

    audio::AudioLink& link = *audio::audioLink();
    uint64_t id = 0;
    audio::StreamInfo info;
    const NTSTATUS opened = link.open(audio::Direction::Capture, format, id, info);
    if (!NT_SUCCESS(opened)) {
        const Failure why = explainOpenFailure(opened, {audio::Direction::Capture, format, "this recording"}, device);
        return fail(env, why.code, "record: " + why.message);
    }
    OpenStream stream(link, id);
    if (!file.begin(container, format.rate, bits, error)) return fail(env, kExitFailed, "record: " + error);

    StreamProgress progress(env, "record", format.rate, total);
    Recorder recorder(env, stream, format, total, file, progress);
    const bool recorded = recorder.record();
    // Read while the stream is still open: the device's streaming stopping
    // after it is no part of the recording.
    const std::optional<DeviceCounters> after = readCounters(device);
    // Zeroed first and the result ignored: failing to read the counters must not turn a finished
    // recording into an error.
    audio::StreamCounters counters{};
    (void)link.counters(id, counters);
    const uint64_t frames = recorder.recorded();
    const std::string what = amountText(frames, format.rate) + " " + streamFormatText(format) + " into " + path + " (" +
                             containerText(container) + "); " + peaksText(progress.overall()) +
                             gapsText(counters, audio::Direction::Capture, format.rate) +
                             rateMoveText(before.rate, format.rate);

    if (!recorded) {
        // What came before the failure is the user's: keep it.
        if (frames == 0) return fail(env, recorder.failure().code, "record: " + recorder.failure().message);
        // The file is put in place, but the command still exits with the recorder's failure code.
        // If the commit fails too, the message names both errors, the recorder's first.
        if (!file.commit(error))
            return fail(env, recorder.failure().code, "record: " + recorder.failure().message + "; and " + error);
        return fail(
            env, recorder.failure().code,
            "record: " + recorder.failure().message + "; kept " + amountText(frames, format.rate) + " in " + path);
    }
    // Reached by complete recordings and by those stopped with Ctrl-C, even before the first
    // frame. The success line is printed only after the commit, so it never announces a file that
    // was not put in place.
    if (!file.commit(error)) return fail(env, kExitFailed, "record: " + error);
    progress.finish(frames);
    if (recorder.stoppedEarly())
        env.out() << "stopped early at " << clockText(frames, format.rate) << " of " << clockText(total, format.rate)
                  << ": recorded " << what << "\n";
    else
        env.out() << "recorded " << what << "\n";
    // The counters are compared with those read before the stream was opened, so only what was
    // counted in between can raise the warning. It goes to the error stream and leaves the exit
    // code at success.
    if (after) {
        const std::string warning =
            countersWarning("record", "it recorded", countedBetween(countersOf(before), *after));
        if (!warning.empty()) env.err() << warning << "\n";
    }
    return kExitOk;
}

}  // namespace velmo::cli
