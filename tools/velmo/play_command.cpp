// `velmo play FILE`: the file checked, the playback stream opened in the
// file's rate and width, the engine's queue filled before the start so that
// the first period plays whole, then the file written as the engine takes
// it, and drained to its last frame. See audio_commands.h.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/device_control.h"
#include "common/rates.h"
#include "devclient/device_interface.h"
#include "tools/velmo/audio_commands.h"
#include "tools/velmo/audio_stream.h"
#include "tools/velmo/device_counters.h"
#include "tools/velmo/sample_packing.h"
#include "tools/velmo/session.h"
#include "tools/velmo/sound_file.h"
#include "tools/velmo/stream_failures.h"
#include "tools/velmo/stream_progress.h"
#include "tools/velmo/stream_report.h"

namespace velmo::cli {

namespace {

// Past the driver's half-buffers: the bus transfers in flight, the device's
// 2 ms fill, and room for a host that runs a little behind the clock.
constexpr uint32_t kDeviceLatencyMs = 50;

// What the device cannot play, and velmo will not convert.
std::optional<std::string> whyNotPlayable(const std::string& path, const SoundFileInfo& info) {
    const std::string widths =
        "velmo plays 16-, 24- and 32-bit integer samples, as the device takes them, and does not convert";
    if (info.container == Container::Other)
        return path + " is a " + info.containerName + " file; velmo plays WAV and FLAC files";
    if (info.encoding == Encoding::Float) return path + " holds floating-point samples; " + widths;
    if (info.encoding == Encoding::Other) return path + " holds " + info.encodingName + " samples; " + widths;
    if (info.bits == 8) return path + " holds 8-bit samples; " + widths;
    if (info.channels == 0 || info.channels > 2)
        return path + " has " + std::to_string(info.channels) +
               " channels; velmo plays mono (on both channels) and stereo files";
    if (!isSupportedRate(info.rate))
        return path + " is at " + std::to_string(info.rate) + " Hz; the device runs at " + listOfRates() + " Hz";
    return std::nullopt;
}

// The file in chunks of stream bytes, mono made stereo.
class FileFeed {
public:
    FileFeed(SoundFileReader& file, uint32_t bits) : file_(file), bits_(bits) {}

    // The next chunk; empty at the end of the file.
    bool next(std::string& error) {
        const uint32_t channels = file_.info().channels;
        samples_.resize(size_t{chunkFrames(file_.info().rate)} * channels);
        size_t frames = 0;
        if (!file_.read(samples_, frames, error)) return false;
        samples_.resize(frames * channels);
        toStereo(samples_, channels, stereo_);
        packSamples(stereo_, bits_, bytes_);
        return true;
    }
    std::span<const int32_t> stereo() const { return stereo_; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    SoundFileReader& file_;
    uint32_t bits_;
    std::vector<int32_t> samples_;
    std::vector<int32_t> stereo_;
    std::vector<uint8_t> bytes_;
};

class Player {
public:
    // `feed` holds the file's first chunk.
    Player(Environment& env, OpenStream& stream, const audio::StreamInfo& info, FileFeed& feed,
           StreamProgress& progress)
        : env_(env), link_(stream.link()), stream_(stream.id()), info_(info), feed_(feed), progress_(progress) {}

    // Plays to the end or until Ctrl-C: false on a failure, failure() says which.
    bool play();

    bool stoppedEarly() const { return ending_.stoppedEarly(); }
    const Failure& failure() const { return ending_.failure(); }
    uint64_t framesPlayed();
    audio::StreamCounters counters();
    uint64_t gapsWhilePlaying() const { return gapsWhilePlaying_; }

private:
    bool nextChunk();
    bool start();
    bool drain();
    void lingerForTheDevice();
    void showProgress();
    bool stalled() const { return env_.nowMs() - lastMoved_ >= kStreamStallMs; }

    Environment& env_;
    audio::AudioLink& link_;
    uint64_t stream_;
    audio::StreamInfo info_;
    FileFeed& feed_;
    StreamProgress& progress_;

    size_t pending_ = 0;  // offset of what is still to be written of the chunk
    uint64_t written_ = 0;
    bool started_ = false;
    uint64_t lastMoved_ = 0;
    uint64_t gapsWhilePlaying_ = 0;
    StreamEnding ending_{env_};
};

bool Player::nextChunk() {
    std::string error;
    if (!feed_.next(error)) return ending_.failWith(error);
    pending_ = 0;
    progress_.samples(feed_.stereo());
    return true;
}

bool Player::start() {
    const NTSTATUS status = link_.start(stream_);
    if (!NT_SUCCESS(status)) return ending_.failed(status, "starting the playback stream");
    started_ = true;
    lastMoved_ = env_.nowMs();
    return true;
}

bool Player::play() {
    lastMoved_ = env_.nowMs();
    progress_.samples(feed_.stereo());
    const uint32_t frameBytes = info_.format.frameBytes();
    while (!ending_.stoppedEarly()) {
        if (env_.interrupted()) {
            ending_.stop();
            break;
        }
        if (pending_ == feed_.bytes().size()) {
            showProgress();
            if (!nextChunk()) return false;
            if (feed_.bytes().empty()) break;  // the end of the file
        }
        uint32_t accepted = 0;
        const std::span<const uint8_t> rest = feed_.bytes().subspan(pending_);
        // Before the start the queue only fills: no wait.
        const NTSTATUS status = link_.writeWhole(stream_, rest, accepted, started_ ? kStreamWaitMs : 0);
        if (!NT_SUCCESS(status)) return ending_.failed(status, "playing");
        accepted -= accepted % frameBytes;
        pending_ += std::min<size_t>(accepted, rest.size());
        written_ += accepted / frameBytes;
        if (accepted > 0) {
            lastMoved_ = env_.nowMs();
        } else if (!started_) {
            if (!start()) return false;
        } else if (stalled()) {
            return ending_.failWith("the audio engine took no audio for " + std::to_string(kStreamStallMs / 1000) +
                                    " s: is the device streaming?");
        }
    }
    if (ending_.stoppedEarly()) return true;
    if (!started_ && !start()) return false;
    if (ending_.stoppedEarly()) return true;
    // Silence the engine sends once the file has run out is no gap.
    gapsWhilePlaying_ = counters().gapFrames;
    return drain();
}

// Everything written goes through the stream before the stream is closed.
bool Player::drain() {
    const uint64_t queued = uint64_t{info_.queueFrames} + 2ull * info_.framesPerPeriod;
    const uint32_t limitMs =
        static_cast<uint32_t>(queued * 1000 / std::max<uint32_t>(info_.format.rate, 1)) + kStreamStallMs;
    const uint64_t deadline = env_.nowMs() + limitMs;
    for (;;) {
        if (env_.interrupted()) {
            ending_.stop();
            return true;
        }
        const NTSTATUS status = link_.drain(stream_, kStreamWaitMs);
        showProgress();
        // STATUS_TIMEOUT is a success status: the stream is still playing.
        if (status != STATUS_TIMEOUT && NT_SUCCESS(status)) {
            lingerForTheDevice();
            return true;
        }
        if (status != STATUS_TIMEOUT) return ending_.failed(status, "finishing the playback");
        if (env_.nowMs() >= deadline)
            return ending_.failWith("the stream did not finish playing within " + std::to_string(limitMs / 1000) +
                                    " s");
    }
}

// Drained, the last frames have left the stream's buffer but are still in
// the driver's device half-buffers and on their way over the bus; closing
// now would cut them off.
void Player::lingerForTheDevice() {
    const uint32_t rate = std::max<uint32_t>(info_.format.rate, 1);
    env_.sleepMs(static_cast<uint32_t>(2ull * info_.framesPerPeriod * 1000 / rate) + kDeviceLatencyMs);
}

audio::StreamCounters Player::counters() {
    audio::StreamCounters counters{};
    if (!NT_SUCCESS(link_.counters(stream_, counters))) counters.frames = written_;
    return counters;
}

uint64_t Player::framesPlayed() { return std::min(counters().frames, written_); }

void Player::showProgress() { progress_.at(started_ ? framesPlayed() : 0); }

}  // namespace

int runPlay(Environment& env, const Command& command) {
    const std::string& path = *command.argument;
    SoundFileReader file;
    std::string error;
    if (!file.open(path, error)) return fail(env, kExitUsage, "play: " + error);
    if (const std::optional<std::string> why = whyNotPlayable(path, file.info()))
        return fail(env, kExitUsage, "play: " + *why);

    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceStatusBlock before{};
    if (!device.GetStatus(&before)) before.rate = 0;

    const SoundFileInfo& source = file.info();
    const audio::Format format{source.rate, 2, source.bits};
    FileFeed feed(file, format.bitsPerSample);
    if (!feed.next(error)) return fail(env, kExitUsage, "play: " + path + ": " + error);
    if (feed.bytes().empty()) return fail(env, kExitUsage, "play: " + path + " holds no audio");

    audio::AudioLink& link = *audio::audioLink();
    uint64_t id = 0;
    audio::StreamInfo info;
    const NTSTATUS opened = link.open(audio::Direction::Render, format, id, info);
    if (!NT_SUCCESS(opened)) {
        const Failure why = explainOpenFailure(opened, {audio::Direction::Render, format, "this file"}, device);
        return fail(env, why.code, "play: " + why.message);
    }
    OpenStream stream(link, id);
    info.format = format;  // the stream is in exactly the format asked for
    env.catchInterrupts();

    StreamProgress progress(env, "play", format.rate, source.frames);
    Player player(env, stream, info, feed, progress);
    if (!player.play()) return fail(env, player.failure().code, "play: " + player.failure().message);
    // The last frames have reached the device: what it counted from here on
    // belongs to the stop, not to the file.
    const std::optional<DeviceCounters> after = readCounters(device);
    audio::StreamCounters counters = player.counters();
    if (!player.stoppedEarly()) counters.gapFrames = player.gapsWhilePlaying();
    const uint64_t played = player.framesPlayed();
    progress.finish(played);

    const std::string what = amountText(played, format.rate) + " of " + path + ", " + streamFormatText(format) +
                             (source.channels == 1 ? " (mono on both channels)" : "") + "; " +
                             peaksText(progress.overall()) + gapsText(counters, audio::Direction::Render, format.rate) +
                             rateMoveText(before.rate, format.rate);
    if (player.stoppedEarly())
        env.out() << "stopped early at " << clockText(played, format.rate) << " of "
                  << clockText(source.frames, format.rate) << ": played " << what << "\n";
    else
        env.out() << "played " << what << "\n";
    if (before.rate != 0 && after) {
        const std::string warning =
            countersWarning("play", "the file played", countedBetween(countersOf(before), *after));
        if (!warning.empty()) env.err() << warning << "\n";
    }
    return kExitOk;
}

}  // namespace velmo::cli
