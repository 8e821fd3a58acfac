// velmo-asio's commands; see commands.h.
#include "tools/velmo-asio/commands.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/com/com_runtime.h"
#include "platform/win/windows.h"
#include "tools/velmo-asio/asio_host.h"
#include "tools/velmo-asio/driver_list.h"
#include "tools/velmo-asio/frame_queue.h"
#include "tools/velmo-asio/signal_finder.h"
#include "tools/velmo-asio/switch_timing.h"
#include "tools/velmo-asio/transfer_timing.h"
#include "tools/velmo/command_line.h"
#include "tools/velmo/sample_packing.h"
#include "tools/velmo/sndfile_library.h"
#include "tools/velmo/sound_file.h"
#include "tools/velmo/stream_progress.h"
#include "tools/velmo/stream_report.h"

namespace velmo::asiohost {
namespace {

using cli::Environment;
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUnreachable;
using cli::kExitUsage;

constexpr const char* kUsage =
    "usage: velmo-asio list | info | play FILE [--record OUT] | record FILE --seconds N [--rate HZ] | loopback "
    "[--seconds N] [--rate HZ]   (all but list take --driver NAME; play --record OUT records the inputs into OUT "
    "with the same driver object while it plays, from the start until the file's last frame is back)";
// A running stream that hears no switch for this long has lost its device.
constexpr uint64_t kSwitchSilenceMs = 5000;
// How often the host's thread looks at the stream and takes window messages.
constexpr uint32_t kTickMs = 5;

// Returns the code it was given, so that a command can report and leave in one statement: return
// fail(env, code, text).
int fail(Environment& env, int code, const std::string& message) {
    env.err() << "velmo-asio: " << message << "\n";
    return code;
}

// The lengths and rates stay text here and are turned into numbers by the command that uses them,
// which can then quote the user's own words in its refusal. An unset optional means the option was
// not given; for driver, file and record an empty string means the same.
struct Arguments {
    std::string command;
    std::string file;
    std::string driver;
    std::optional<std::string> seconds;
    std::optional<std::string> rate;
    std::string record;  // play: the inputs go there too
};

// Goes through the arguments once, so options may stand before or after the command. The first
// bare word is the command and a second one is the file, as in "play a.wav --record b.wav". On
// false, error is set and out may be partly filled.
bool parse(const std::vector<std::string_view>& args, Arguments& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Takes the next argument whatever it looks like and moves the loop's own index past it.
        // The value after --seconds is thus not read as an option even when it begins with a dash;
        // "--seconds -1" hands on the text "-1".
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            into = std::string(args[++i]);
            return true;
        };
        std::string text;
        if (arg == "--driver") {
            if (!value(out.driver)) return false;
        } else if (arg == "--seconds") {
            if (!value(text)) return false;
            out.seconds = text;
        } else if (arg == "--rate") {
            if (!value(text)) return false;
            out.rate = text;
        } else if (arg == "--record") {
            if (!value(out.record)) return false;
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option \"" + std::string(arg) + "\"";
            return false;
        } else if (out.command.empty()) {
            out.command = arg;
        } else if (out.file.empty() && (out.command == "play" || out.command == "record")) {
            // Depends on the command already being known, so the file has to follow it. With list,
            // info or loopback a second bare word falls through to the refusal below.
            out.file = arg;
        } else {
            error = "unexpected argument \"" + std::string(arg) + "\"";
            return false;
        }
    }
    if (out.command.empty()) {
        error = "no command given";
        return false;
    }
    // Tested after the loop because --record may come before the command on the line.
    if (!out.record.empty() && out.command != "play") {
        error = "--record goes with play";
        return false;
    }
    return true;
}

// Cuts the fraction off: 44100.5 is shown as 44100 Hz.
std::string rateText(double rate) { return std::to_string(long(rate)) + " Hz"; }

// 512 frames at 48000 Hz give "512 frames (10.67 ms)", from 1000 * 512 / 48000. Without a usable
// rate the time is shown as 0.00 rather than dividing by zero.
std::string framesText(LONG frames, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld frames (%.2f ms)", long(frames), rate > 0 ? 1000.0 * frames / rate : 0.0);
    return text;
}

// Whether the driver came by default, so that the first one that comes up is named.
bool gAnnounce = false;

// The driver object of one stream and its host; created again on a reset.
class Session {
public:
    // Loads nothing yet; that is left to open(). The entry is held by reference, so the driver
    // list it comes from must outlive the session; the commands declare their list before the
    // session for this reason.
    Session(Environment& env, const DriverEntry& entry) : env_(env), entry_(entry) {}
    // Has to run while COM is still up on the thread. The commands keep the session as a local, so
    // it is gone before run() undoes its CoInitialize.
    ~Session() { close(); }

    // CoCreateInstance with the class id as interface id, then init.
    bool open(std::string& error) {
        // Lets go of an earlier driver object first, so that calling open() again after a reset
        // request does not leave two instances of the driver side by side. The entry's classId
        // must hold a value, which runList shows is not so for every entry that can be listed.
        close();
        IASIO* driver = nullptr;
        const HRESULT created = CoCreateInstance(*entry_.classId, nullptr, CLSCTX_INPROC_SERVER, *entry_.classId,
                                                 reinterpret_cast<PVOID*>(&driver));
        // Both are tested: anything but S_OK counts as a failure, and so does a success that left
        // the pointer null.
        if (created != S_OK || !driver) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", unsigned(created));
            error = "cannot create the ASIO driver \"" + entry_.name + "\" (" + code +
                    "; is its library registered, velmo-regsvr velmoasio.dll?)";
            return false;
        }
        // The driver is stored before the host is made, because the host works on the pointer that
        // driver_ holds.
        driver_.reset(driver);
        host_ = std::make_unique<AsioHost>(driver_.get());
        if (!host_->init(error)) {
            error = "the ASIO driver \"" + entry_.name + "\" is not active: " + error;
            const std::string why = env_.hostUnreachable(GetLastError());
            if (!why.empty()) error += " (" + why + ")";
            return false;
        }
        // Cleared after the first driver that comes up, so a rebuild in runStream, which goes
        // through open() again, does not name the driver a second time.
        if (gAnnounce) env_.err() << "velmo-asio: using the ASIO driver \"" << entry_.name << "\"\n";
        gAnnounce = false;
        return true;
    }
    // The host goes first because it was built on the driver's pointer. Once the driver object is
    // released, CoFreeUnusedLibraries lets COM unload libraries that no longer have objects in
    // use. Calling this with nothing open is harmless to both members, as open() does on its first
    // run.
    void close() {
        host_.reset();
        driver_.reset();
        CoFreeUnusedLibraries();
    }
    // Each open() replaces the host, so a reference taken before a rebuild must not be used after
    // it. The loops and ticks below ask for it anew.
    AsioHost& host() { return *host_; }

    // Waits about `ms`, taking the window messages meanwhile: the driver's
    // device watcher hears a removal on the thread that created the driver.
    void pump(uint32_t ms) {
        // The queue is emptied both before and after the sleep, so a message that arrives during
        // the wait is handled before the caller looks at the stream again. The null window handle
        // takes messages for every window of this thread.
        MSG message{};
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        env_.sleepMs(ms);
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }

private:
    Environment& env_;
    const DriverEntry& entry_;
    com::Ref<IASIO> driver_;
    std::unique_ptr<AsioHost> host_;
};

// The driver the user named, or the default, which is named on err() once
// it came up (the output stays what the command reports).
const DriverEntry* pickDriver(const std::vector<DriverEntry>& list, const Arguments& args, std::string& error) {
    // The announcement is armed here and given by Session::open, since at this point it is not
    // known whether the driver will come up. Callers keep the list alive for as long as they use
    // the result.
    const DriverEntry* entry = chooseDriver(list, args.driver, error);
    gAnnounce = args.driver.empty();
    return entry;
}

// Having no driver registered is a valid answer and not a failure, so the exit code is still
// success. Nothing is loaded here, which is why run() can call this before it starts COM.
int runList(Environment& env) {
    const std::vector<DriverEntry> list = readDriverList();
    if (list.empty()) {
        env.out() << "no ASIO driver is registered (HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO is empty or absent)\n";
        return kExitOk;
    }
    for (const DriverEntry& entry : list) {
        // The text of the class id is printed as it was read, even when it could not be turned
        // into a class id; the note behind it then tells the user why the driver cannot be opened.
        env.out() << entry.name << "\n  CLSID " << (entry.classIdText.empty() ? "(none)" : entry.classIdText)
                  << (entry.classId ? "" : " (not a class id)") << "\n  description "
                  << (entry.description.empty() ? "(none)" : entry.description) << "\n";
    }
    env.out() << list.size() << (list.size() == 1 ? " ASIO driver" : " ASIO drivers") << " registered\n";
    return kExitOk;
}

// Each group of facts carries the result of its own driver call. One that failed prints its error
// name in place of its values and the others are still shown, so a driver that answers in part is
// described in part.
void printFacts(Environment& env, const DriverFacts& facts) {
    std::ostream& out = env.out();
    out << "name " << facts.name << "\nversion " << facts.version << "\n";
    if (facts.channelsResult == ASE_OK)
        out << "channels " << facts.inputs << " in, " << facts.outputs << " out\n";
    else
        out << "channels: " << errorName(facts.channelsResult) << "\n";
    if (facts.sizesResult == ASE_OK)
        out << "buffer size min " << facts.minSize << ", max " << facts.maxSize << ", preferred " << facts.preferredSize
            << ", granularity " << facts.granularity << " frames\n";
    else
        out << "buffer size: " << errorName(facts.sizesResult) << "\n";
    if (facts.latenciesResult == ASE_OK)
        out << "latency input " << framesText(facts.inputLatency, facts.rate) << ", output "
            << framesText(facts.outputLatency, facts.rate) << "\n";
    else
        out << "latency: " << errorName(facts.latenciesResult) << "\n";
    if (facts.rateResult == ASE_OK)
        out << "sample rate " << rateText(facts.rate) << "\n";
    else
        out << "sample rate: " << errorName(facts.rateResult) << "\n";
    out << "rates";
    for (double rate : facts.rates) out << " " << long(rate);
    out << (facts.rates.empty() ? " none of the common ones" : " Hz") << "\n";
    if (facts.clocksResult != ASE_OK) out << "clock sources: " << errorName(facts.clocksResult) << "\n";
    for (const ASIOClockSource& clock : facts.clocks) {
        // A name that fills its whole array has no terminating zero. The copy goes into a zeroed
        // buffer one byte longer, so that printing it stops at the end in that case too.
        char name[sizeof clock.name + 1] = {};
        std::memcpy(name, clock.name, sizeof clock.name);
        out << "clock " << clock.index << " " << name << (clock.isCurrentSource ? " (current)" : "") << "\n";
    }
    for (const ChannelFacts& channel : facts.channels) {
        out << (channel.input ? "input " : "output ") << channel.channel << " ";
        if (channel.result != ASE_OK)
            out << errorName(channel.result) << "\n";
        else
            out << channel.name << ", " << sampleTypeName(channel.type) << ", group " << channel.group
                << (channel.active ? ", active" : "") << "\n";
    }
}

// Opens the driver and asks it for its facts, but prepares no buffers and starts no stream. The
// session's destructor releases the driver on return.
int runInfo(Environment& env, const Arguments& args) {
    std::string error;
    const std::vector<DriverEntry> list = readDriverList();
    const DriverEntry* chosen = pickDriver(list, args, error);
    if (!chosen) return fail(env, kExitUnreachable, error);
    Session session(env, *chosen);
    if (!session.open(error)) return fail(env, kExitUnreachable, error);
    printFacts(env, session.host().query());
    return kExitOk;
}

// A stream on the session's driver until `tick` says it is done: prepared,
// started, rebuilt on a reset request. `tick` runs on the host's thread every
// few milliseconds and returns false when the stream has done its work.
struct StreamPlan {
    double rate = 0;  // 0: the driver's
    Layout layout;
    // Not owned. It must be set before runStream is called and stay alive until it returns,
    // because the host hands it every half while the stream runs.
    Processor* processor = nullptr;
    size_t timedFrames = 0;  // the switch times of this many frames are kept
    bool rebuildOnReset = true;
    // Must be set, since runStream calls it without a test; rebuilt below may be left empty.
    std::function<bool()> tick;
    std::function<void()> rebuilt;  // after a rebuild, before the new start
};

// Done means no more than that tick returned false. A tick also does that when its own file fails,
// so the callers keep flags of their own and test them before this value. With Failed, the error
// text is set.
enum class StreamEnd { Done, Interrupted, Failed };

// Needs a session that is already open. Each pass looks at an interrupt first, then a reset
// request, then silence, and calls tick last, so a stream that ends for one of the first three has
// had no tick in that pass. The callers therefore drain their queues once more after the return.
StreamEnd runStream(Environment& env, Session& session, StreamPlan& plan, std::string& error) {
    // Used for the first start and again after each rebuild. The order counts: the rate is set
    // before the buffers are prepared because the buffer size can change with it, the room for
    // switch times is reckoned from the size that came out of that, and start comes last, when
    // everything the switches use is in place.
    auto bringUp = [&] {
        AsioHost& host = session.host();
        host.query();
        if (plan.rate > 0 && !host.useRate(plan.rate, error)) return false;
        // The driver's rate is written back into the plan, so a rebuild asks for the same rate
        // again, and the callers can read it afterwards to judge the switch times.
        if (plan.rate <= 0) plan.rate = host.sampleRate();
        if (!host.prepare(plan.layout, *plan.processor, error)) return false;
        // 480000 timed frames in buffers of 512 give 937 switches, and 64 more for the rounding
        // and the switches around the end.
        host.keepSwitchTimes(plan.timedFrames / size_t(host.bufferSize()) + 64);
        return host.start(error);
    };
    if (!bringUp()) return StreamEnd::Failed;
    uint64_t lastSwitches = 0;
    // The clock starts with the stream and not with its first switch, so a driver that starts but
    // never switches is noticed after the same five seconds.
    uint64_t lastSwitchAt = env.nowMs();
    for (;;) {
        session.pump(kTickMs);
        // Fetched on each pass, because a rebuild in the pass before has put a new host into the
        // session.
        AsioHost& host = session.host();
        if (env.interrupted()) {
            host.stop();
            host.dispose();
            return StreamEnd::Interrupted;
        }
        // The stream is stopped and its buffers given back before the driver object itself is
        // replaced; open() would otherwise release a driver that is still running.
        if (host.resetRequested()) {
            host.stop();
            host.dispose();
            if (!plan.rebuildOnReset) {
                error = "the driver asked for a reset during the measurement; run it again";
                return StreamEnd::Failed;
            }
            env.err() << "velmo-asio: the driver asked for a reset; rebuilding the stream\n";
            if (!session.open(error)) {
                error = "the device went away (" + error + ")";
                return StreamEnd::Failed;
            }
            // Called while no stream is running, so the caller can put its own state right without
            // a switch coming in between.
            if (plan.rebuilt) plan.rebuilt();
            if (!bringUp()) return StreamEnd::Failed;
            // The new host counts its switches from its own start, and the time spent on the
            // rebuild must not be taken for silence. Going on with the loop gives the new stream
            // one wait before it is looked at.
            lastSwitches = 0;
            lastSwitchAt = env.nowMs();
            continue;
        }
        const uint64_t switches = host.switches();
        // Any change of the count is a sign of life. Only an unchanged count lets the time since
        // lastSwitchAt grow towards the limit.
        if (switches != lastSwitches) {
            lastSwitches = switches;
            lastSwitchAt = env.nowMs();
        } else if (env.nowMs() - lastSwitchAt > kSwitchSilenceMs) {
            host.stop();
            host.dispose();
            error = "the driver stopped switching buffers (no switch for " + std::to_string(kSwitchSilenceMs / 1000) +
                    " s): the device may have gone";
            return StreamEnd::Failed;
        }
        if (!plan.tick()) {
            host.stop();
            host.dispose();
            return StreamEnd::Done;
        }
    }
}

// Play: the file's frames through the queue onto the outputs, and with a
// recording the inputs into a queue of their own in the same switch.
class QueueOut final : public Processor {
public:
    // Both queues belong to the caller and must outlive the stream. A null recording pointer means
    // that the inputs are not looked at.
    explicit QueueOut(FrameQueue& queue, FrameQueue* recording = nullptr) : queue_(queue), recording_(recording) {}
    void process(const Half& half) override {
        // Adds what the queue really gave, so halves that find the queue short or empty do not
        // count as played in full. The release here pairs with the acquire in taken(), which the
        // host's thread reads while the stream runs.
        taken_.fetch_add(queue_.popToChannels(half.outputs, size_t(half.frames)), std::memory_order_release);
        if (!recording_) return;
        // The switch cannot wait for the file to be written, so frames that find no room are
        // dropped and counted. With 512 frames coming in and room for 500, lost_ grows by 12.
        const size_t kept = recording_->pushFromChannels(half.inputs, size_t(half.frames));
        if (kept < size_t(half.frames)) lost_.fetch_add(size_t(half.frames) - kept, std::memory_order_relaxed);
    }
    uint64_t taken() const { return taken_.load(std::memory_order_acquire); }
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    FrameQueue& queue_;
    FrameQueue* recording_;
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> lost_{0};
};

// Record: the inputs into the queue, the outputs silent.
class QueueIn final : public Processor {
public:
    explicit QueueIn(FrameQueue& queue) : queue_(queue) {}
    void process(const Half& half) override {
        for (int32_t* out : half.outputs) std::fill_n(out, half.frames, 0);
        // What does not fit is dropped and counted in the same way as in QueueOut.
        const size_t kept = queue_.pushFromChannels(half.inputs, size_t(half.frames));
        if (kept < size_t(half.frames)) lost_.fetch_add(size_t(half.frames) - kept, std::memory_order_relaxed);
    }
    uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    FrameQueue& queue_;
    std::atomic<uint64_t> lost_{0};
};

// An empty result means the file can be played; otherwise the text is the whole reason. The tests
// go from the container to the samples to the channels, so the most basic obstacle is the one
// named.
std::optional<std::string> whyNotPlayable(const std::string& path, const cli::SoundFileInfo& info) {
    if (info.container == cli::Container::Other)
        return path + " is a " + info.containerName + " file; velmo-asio plays WAV and FLAC files";
    // An 8-bit file is refused here even when its samples are integers, through the test on bits.
    if (info.encoding != cli::Encoding::Integer || info.bits < 16)
        return path + " holds " + info.encodingName +
               " samples; velmo-asio plays 16-, 24- and 32-bit integer samples and does not convert";
    if (info.channels == 0 || info.channels > 2)
        return path + " has " + std::to_string(info.channels) +
               " channels; velmo-asio plays mono (on both channels) and stereo files";
    return std::nullopt;
}

// Room for the switch times of `frames` frames of a stream and a second
// besides, within a bound that a long stream does not pass.
size_t timedFramesFor(uint64_t frames, double rate) {
    constexpr uint64_t kLongest = uint64_t(1) << 26;  // 2^20 switches of 64 frames: 16 MiB of times
    // Ten seconds at 48000 Hz ask for 480000 + 48000 = 528000 frames. A negative rate is raised to
    // zero before the conversion to an unsigned number. The bound limits how much is timed and not
    // how long the stream may run.
    return size_t(std::min<uint64_t>(frames + uint64_t(std::max(rate, 0.0)), kLongest));
}

// A switch that never came shifts the host's halves against the driver's by
// one for good; one held up past its half's turn finds the half already
// taken. Either way the audio around it is not whole, and the machine held
// the stream up (the driver's thread or its completions kept from running):
// said in one line, so that whoever looks at the file knows why.
void reportHeldUp(Environment& env, const char* command, const AsioHost& host, double rate) {
    // Without a buffer size or a rate there is no nominal time between switches to compare with,
    // so nothing is said.
    if (host.bufferSize() <= 0 || rate <= 0) return;
    // Buffers of 512 frames at 48000 Hz should switch about every 10,666,667 ns. After a rebuild
    // the session holds a new host, so the times judged here are those of the last stream.
    const double nominalNs = 1e9 * double(host.bufferSize()) / rate;
    const uint64_t missed = missedSwitches(host.switchTimes(), nominalNs);
    const uint64_t late = lateSwitches(host.switchTimes(), host.switchEndTimes(), nominalNs);
    if (missed == 0 && late == 0) return;
    auto switches = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " buffer switch" : " buffer switches"); };
    std::string what;
    // With two late and one missed this reads "2 buffer switches were done too late and 1 never
    // came"; with one missed alone, "1 buffer switch never came".
    if (late != 0) what = switches(late) + (late == 1 ? " was" : " were") + " done too late";
    if (missed != 0) what += (what.empty() ? switches(missed) : " and " + std::to_string(missed)) + " never came";
    env.err() << "velmo-asio: " << command << ": the stream was held up: " << what
              << "; the audio around them is not whole\n";
}

// The sound file and the name of the recording are checked before any driver is loaded. The
// recording is committed before the way the stream ended is looked at, so an interrupt or a lost
// device still leaves what was heard up to then.
int runPlay(Environment& env, const Arguments& args) {
    const std::string& path = args.file;
    std::string error;
    if (!cli::sndfile(error)) return fail(env, kExitFailed, "play: " + error);
    cli::SoundFileReader file;
    if (!file.open(path, error)) return fail(env, kExitUsage, "play: " + error);
    const cli::SoundFileInfo info = file.info();
    if (const std::optional<std::string> why = whyNotPlayable(path, info))
        return fail(env, kExitUsage, "play: " + *why);
    const bool recording = !args.record.empty();
    const cli::Container recordContainer = cli::containerFor(args.record);
    // As record: the device's 32-bit words whole, 24 bits in FLAC.
    const uint32_t recordBits = cli::canWrite(recordContainer, 32) ? 32 : 24;
    cli::RecordingFile recordFile;
    // Claimed before the driver is opened, so a name that cannot be used is refused before
    // anything sounds.
    if (recording && !recordFile.reserve(args.record, error)) return fail(env, kExitUsage, "play: " + error);

    const std::vector<DriverEntry> list = readDriverList();
    const DriverEntry* chosen = pickDriver(list, args, error);
    if (!chosen) return fail(env, kExitUnreachable, "play: " + error);
    const DriverEntry& entry = *chosen;
    Session session(env, entry);
    if (!session.open(error)) return fail(env, kExitUnreachable, "play: " + error);
    env.catchInterrupts();

    // A second of audio ahead of the driver: the host's thread refills it
    // every few milliseconds.
    FrameQueue queue(info.rate);
    // A second of room for the way back. The switch fills it through QueueOut and drainHeard
    // empties it on the host's thread.
    FrameQueue heard(info.rate);
    QueueOut out(queue, recording ? &heard : nullptr);
    if (recording && !recordFile.begin(recordContainer, info.rate, recordBits, error))
        return fail(env, kExitFailed, "play: " + error);
    std::vector<int32_t> heardStereo(2 * 1024);
    bool recordFailed = false;
    std::string recordError;
    // Empties the queue into the file in pieces of up to 1024 frames, two words to a frame. After
    // a failed write it does nothing more, so recordError keeps the first reason and tick can end
    // the stream on the flag.
    auto drainHeard = [&] {
        while (recording && !recordFailed) {
            const size_t got = heard.popInterleaved(std::span<int32_t>(heardStereo));
            if (got == 0) return;
            if (!recordFile.write(std::span<const int32_t>(heardStereo.data(), 2 * got), recordError))
                recordFailed = true;
        }
    };
    std::vector<int32_t> samples(1024 * size_t(info.channels));
    std::vector<int32_t> stereo;
    // Stereo frames already read from the file that the queue has not accepted yet. The file is
    // not read again until these are gone, which keeps the frames in order and loses none when the
    // queue is full.
    std::vector<int32_t> pending;
    bool fileDone = false;
    uint64_t fed = 0;
    cli::StreamProgress progress(env, "play", info.rate, info.frames);
    std::string fileError;
    // Fills the queue until it is full or the file has ended, and returns false just for a read
    // error. With 1024 frames pending and room for 600, it pushes 600, erases 1200 words and
    // returns with 424 frames left for the next tick.
    auto feed = [&] {
        for (;;) {
            if (!pending.empty()) {
                const size_t pushed = queue.pushInterleaved(pending);
                // Shows the progress display the accepted part alone; the rest comes by again on a
                // later call and would otherwise be counted twice.
                progress.samples(std::span<const int32_t>(pending.data(), 2 * pushed));
                fed += pushed;
                pending.erase(pending.begin(), pending.begin() + ptrdiff_t(2 * pushed));
                if (!pending.empty()) return true;
            }
            // Tested after the push, so that frames left over from the last read still go out once
            // the file has ended.
            if (fileDone) return true;
            size_t frames = 0;
            if (!file.read(samples, frames, fileError)) return false;
            if (frames == 0) {
                fileDone = true;
                return true;
            }
            cli::toStereo(std::span<const int32_t>(samples.data(), frames * info.channels), info.channels, stereo);
            pending = stereo;
        }
    };
    // Fills the queue before the stream exists, so the first switches already find audio.
    if (!feed()) return fail(env, kExitFailed, "play: " + path + ": " + fileError);
    if (fed == 0) return fail(env, kExitUsage, "play: " + path + " holds no audio");

    StreamPlan plan;
    // The device is asked to run at the file's rate, since nothing here converts samples. A driver
    // that refuses it makes runStream fail before the start.
    plan.rate = info.rate;
    plan.layout = {recording ? 2 : 0, 2, true, 0};
    plan.processor = &out;
    int64_t tailEnd = -1;  // the position at which the last frame has left
    bool feedFailed = false;
    // Runs on the host's thread every few milliseconds: it saves what was heard, refills the
    // queue, and once the file is used up waits out the tail.
    plan.tick = [&] {
        drainHeard();
        if (recordFailed) return false;
        if (!feed()) {
            feedFailed = true;
            return false;
        }
        progress.at(out.taken());
        // A frame not yet handed to the driver can be in one of three places: the file, pending or
        // the queue. The tail begins when all of them are empty.
        if (!fileDone || !pending.empty() || queue.readable() != 0) return true;
        AsioHost& host = session.host();
        // Silence after the last frame handed over, until it has left the
        // driver's memory (stopping clears what is still there): the two
        // halves of the host, the capture half that hands it on and the
        // playback half that takes it, one more for the two directions'
        // completions not coming in step, and the driver's output latency.
        // A recording also waits for the frame to come back in, a round
        // trip later (about eight halves on the loop-back device), and a
        // tenth of a second besides.
        if (tailEnd < 0) {
            const DriverFacts facts = host.query();
            const bool known = facts.latenciesResult == ASE_OK;
            const LONG latency = known ? std::max<LONG>(facts.outputLatency, 0) : 0;
            // Reckoned once, when the queue is first seen empty. At position 481280 with buffers
            // of 512 and an output latency of 1024, the end is 481280 + 2560 + 1024 = 484864. A
            // recording at 48000 Hz with an input latency of 1024 adds 1024 + 8192 + 4800, which
            // makes 498880. A latency that is unknown or negative counts as zero.
            tailEnd = host.position() + 5 * host.bufferSize() + latency;
            if (recording)
                tailEnd += (known ? std::max<LONG>(facts.inputLatency, 0) : 0) + 16 * host.bufferSize() +
                           int64_t(info.rate / 10);
        }
        // The position moves with the switches. Should they stop during the tail, it is the
        // silence test in runStream that ends the wait.
        return host.position() < tailEnd;
    };
    // The old end was a position of the host that has been replaced, so it is reckoned again from
    // the new one. The queue and the file keep their place: playing goes on with the next frame
    // and does not repeat those the old stream had taken.
    plan.rebuilt = [&] { tailEnd = -1; };
    plan.timedFrames = timedFramesFor(info.frames, info.rate);
    const StreamEnd end = runStream(env, session, plan, error);
    // Saves the frames that came in between the last tick and the stop.
    drainHeard();
    reportHeldUp(env, "play", session.host(), plan.rate);
    const uint64_t played = out.taken();
    progress.finish(played);
    // These two come before the test of end, because runStream reports Done when tick gave up over
    // a file.
    if (feedFailed) return fail(env, kExitFailed, "play: " + path + ": " + fileError);
    if (recordFailed) return fail(env, kExitFailed, "play: " + recordError);
    std::string recorded;
    if (recording) {
        // An empty recording is not committed. In that case recordError is still empty, which is
        // how the message tells it from a failed write.
        if (recordFile.frames() == 0 || !recordFile.commit(recordError))
            return fail(env, kExitFailed,
                        "play: " + (recordError.empty() ? "nothing was recorded into " + args.record : recordError));
        recorded = "; recorded " + cli::amountText(recordFile.frames(), info.rate) + " of the inputs into " +
                   args.record + " (" + cli::containerText(recordContainer) + ")";
        if (out.lost() != 0)
            env.err() << "velmo-asio: play: " << out.lost()
                      << " recorded frames were lost: the host's thread fell behind\n";
    }
    const std::string what = cli::amountText(played, info.rate) + " of " + path + " through \"" + entry.name + "\"" +
                             (info.channels == 1 ? " (mono on both channels)" : "") + "; " +
                             cli::peaksText(progress.overall());
    // A failed stream still tells how much was played and what was recorded, while an interrupt
    // counts as a success with a shorter result.
    if (end == StreamEnd::Failed) return fail(env, kExitFailed, "play: " + error + "; played " + what + recorded);
    if (end == StreamEnd::Interrupted)
        env.out() << "stopped early at " << cli::clockText(played, info.rate) << ": played " << what << recorded
                  << "\n";
    else
        env.out() << "played " << what << recorded << "\n";
    return kExitOk;
}

// Checks the file name, length and rate, and claims the output file, before a driver is loaded.
// The stream then runs until the wanted number of frames is in the file.
int runRecord(Environment& env, const Arguments& args) {
    if (args.file.empty()) return fail(env, kExitUsage, std::string("record: no file given; ") + kUsage);
    if (!args.seconds) return fail(env, kExitUsage, "record: give the length with --seconds N");
    const std::optional<double> seconds = cli::parseSeconds(*args.seconds);
    if (!seconds) return fail(env, kExitUsage, "record: " + cli::secondsRefusal(*args.seconds));
    std::optional<uint32_t> rate;
    if (args.rate) {
        rate = cli::parseRate(*args.rate);
        if (!rate) return fail(env, kExitUsage, "record: " + cli::rateRefusal(*args.rate));
    }
    std::string error;
    if (!cli::sndfile(error)) return fail(env, kExitFailed, "record: " + error);
    const cli::Container container = cli::containerFor(args.file);
    // The device's samples are 32-bit words with 24 bits of audio or more; FLAC holds 24.
    const uint32_t bits = cli::canWrite(container, 32) ? 32 : 24;
    cli::RecordingFile file;
    if (!file.reserve(args.file, error)) return fail(env, kExitUsage, "record: " + error);
    env.catchInterrupts();

    const std::vector<DriverEntry> list = readDriverList();
    const DriverEntry* chosen = pickDriver(list, args, error);
    if (!chosen) return fail(env, kExitUnreachable, "record: " + error);
    const DriverEntry& entry = *chosen;
    Session session(env, entry);
    if (!session.open(error)) return fail(env, kExitUnreachable, "record: " + error);
    // Zero stands for no --rate. The driver's current rate is then asked for here and not left to
    // runStream, because the file's header and the number of frames depend on it before the stream
    // starts.
    double streamRate = rate.value_or(0);
    if (streamRate == 0) {
        if (session.host().query().rateResult != ASE_OK || session.host().sampleRate() <= 0)
            return fail(env, kExitFailed, "record: the driver does not tell its sample rate");
        streamRate = session.host().sampleRate();
    }
    const uint32_t fileRate = uint32_t(streamRate);
    // 2.5 seconds at 44100 Hz make 110250 frames. A length that rounds to nothing still records
    // one frame, so that the total is not zero.
    const uint64_t total = std::max<uint64_t>(1, uint64_t(std::llround(*seconds * streamRate)));
    if (!file.begin(container, fileRate, bits, error)) return fail(env, kExitFailed, "record: " + error);

    FrameQueue queue(fileRate);
    QueueIn in(queue);
    std::vector<int32_t> stereo(2 * 1024);
    uint64_t written = 0;
    bool writeFailed = false;
    cli::StreamProgress progress(env, "record", fileRate, total);
    // Moves frames from the queue to the file without going past the total. Of 110250 frames, 107
    // full pieces of 1024 make 109568 and the last one asks for 682. Frames that arrive beyond the
    // total stay in the queue and are dropped with it.
    auto drain = [&] {
        for (;;) {
            const size_t want = size_t(std::min<uint64_t>(stereo.size() / 2, total - written));
            if (want == 0) return;
            const size_t got = queue.popInterleaved(std::span<int32_t>(stereo.data(), 2 * want));
            if (got == 0) return;
            const std::span<const int32_t> chunk(stereo.data(), 2 * got);
            if (!file.write(chunk, error)) {
                writeFailed = true;
                return;
            }
            // Counted after the write has succeeded, so written and the peaks describe what the
            // file really took.
            progress.samples(chunk);
            written += got;
        }
    };
    StreamPlan plan;
    plan.rate = streamRate;
    plan.layout = {2, 2, false, 0};
    plan.processor = &in;
    plan.tick = [&] {
        drain();
        progress.at(written);
        return !writeFailed && written < total;
    };
    plan.timedFrames = timedFramesFor(total, streamRate);
    const StreamEnd end = runStream(env, session, plan, error);
    // Picks up what was still queued when an interrupt or a failure ended the stream. After a full
    // recording there is nothing left to want and it returns at once.
    drain();
    reportHeldUp(env, "record", session.host(), plan.rate);
    const std::string what = cli::amountText(written, fileRate) + " at " + rateText(streamRate) + " from \"" +
                             entry.name + "\" into " + args.file + " (" + cli::containerText(container) + "); " +
                             cli::peaksText(progress.overall());
    std::string commitError;
    // Tried whatever way the stream ended, so a shortened recording is kept. With nothing written
    // the commit is not attempted and commitError stays empty, which the messages below use to say
    // that nothing was recorded.
    const bool kept = written > 0 && file.commit(commitError);
    if (writeFailed) return fail(env, kExitFailed, "record: " + error);
    if (end == StreamEnd::Failed)
        return fail(env, kExitFailed,
                    "record: " + error + (kept ? "; kept " + what : "; nothing recorded") +
                        (commitError.empty() ? "" : "; " + commitError));
    if (!kept) return fail(env, kExitFailed, "record: " + (commitError.empty() ? "nothing recorded" : commitError));
    progress.finish(written);
    if (in.lost() != 0)
        env.err() << "velmo-asio: record: " << in.lost() << " frames were lost: the host's thread fell behind\n";
    if (end == StreamEnd::Interrupted)
        env.out() << "stopped early at " << cli::clockText(written, fileRate) << ": recorded " << what << "\n";
    else
        env.out() << "recorded " << what << "\n";
    return kExitOk;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// loopback

namespace {

// Known bursts onto both outputs at fixed positions, the left input kept
// whole for the search afterwards. Storage is taken before streaming.
class LoopbackProbe final : public Processor {
public:
    // Places a burst wherever a whole spacing still fits behind its start, so each has a full
    // window to come back in. With 240000 frames, a first burst at 12000 and a spacing of 4800,
    // that makes 47. The spacing must be above zero, as this loop steps by it and outputAt divides
    // by it.
    LoopbackProbe(size_t frames, size_t firstBurst, size_t spacing, size_t burstFrames)
        : recorded_(frames, 0), first_(firstBurst), spacing_(spacing) {
        for (size_t at = first_; at + spacing_ <= frames; at += spacing_)
            bursts_.push_back(knownSignal(burstFrames, uint32_t(0x5eed0000u + bursts_.size())));
    }

    // Goes by the position the host gives and keeps no count of its own, so what is sent and what
    // is recorded share one time line. That is what lets foundAt read a delay straight from an
    // index. Input beyond the recorded length is ignored.
    void process(const Half& half) override {
        for (LONG i = 0; i < half.frames; ++i) {
            const size_t at = size_t(half.position) + size_t(i);
            const int32_t sample = outputAt(at);
            for (int32_t* out : half.outputs) out[i] = sample;
            if (at < recorded_.size() && !half.inputs.empty()) recorded_[at] = half.inputs[0][i];
        }
        const size_t end = size_t(half.position) + size_t(half.frames);
        // Published after the samples of the half are stored; the release makes them visible to a
        // thread that sees the new value through full().
        filled_.store(std::min(end, recorded_.size()), std::memory_order_release);
    }

    bool full() const { return filled_.load(std::memory_order_acquire) >= recorded_.size(); }
    size_t bursts() const { return bursts_.size(); }
    size_t burstFrames() const { return bursts_.empty() ? 0 : bursts_[0].size(); }
    size_t burstStart(size_t k) const { return first_ + k * spacing_; }
    // Where burst k came back, from its own start on.
    std::optional<size_t> foundAt(size_t k) const {
        // The search runs from the burst's own start to the start of the next one, so the index
        // found is the round trip in frames: a match at 1500 means 1500 frames. A delay longer
        // than the spacing is not found. k must be below bursts(), and the stream must have ended,
        // since recorded_ has no lock.
        const size_t from = burstStart(k);
        const size_t to = std::min(recorded_.size(), from + spacing_);
        const std::optional<size_t> at =
            findSignal(std::span<const int32_t>(recorded_.data() + from, to - from), bursts_[k]);
        if (!at) return std::nullopt;
        return *at;
    }

private:
    int32_t outputAt(size_t at) const {
        // Keeps the unsigned subtraction below from wrapping round. With the first burst at 12000
        // and a spacing of 4800, position 16900 gives burst 1, sample 100, while 17100 gives
        // offset 300, which is past a burst of 256 frames and therefore silent.
        if (at < first_) return 0;
        const size_t k = (at - first_) / spacing_;
        const size_t offset = (at - first_) % spacing_;
        if (k >= bursts_.size() || offset >= bursts_[k].size()) return 0;
        return bursts_[k][offset];
    }

    std::vector<int32_t> recorded_;
    std::vector<std::vector<int32_t>> bursts_;
    size_t first_;
    size_t spacing_;
    std::atomic<size_t> filled_{0};
};

// Sends the probe's bursts through the driver, looks for them in the recorded input, and sets the
// delay found against the latency the driver reports. Bursts around a missed switch are left out,
// so that a busy machine does not pass for a slow path.
int runLoopback(Environment& env, const Arguments& args) {
    double seconds = 5;
    if (args.seconds) {
        const std::optional<double> parsed = cli::parseSeconds(*args.seconds);
        if (!parsed) return fail(env, kExitUsage, "loopback: " + cli::secondsRefusal(*args.seconds));
        seconds = *parsed;
    }
    // At 48000 Hz half a second is 24000 frames. With the first burst at 12000 and a spacing of
    // 4800, two bursts still fit.
    if (seconds < 0.5) return fail(env, kExitUsage, "loopback: give it at least --seconds 0.5");
    std::optional<uint32_t> rate;
    if (args.rate) {
        rate = cli::parseRate(*args.rate);
        if (!rate) return fail(env, kExitUsage, "loopback: " + cli::rateRefusal(*args.rate));
    }
    std::string error;
    const std::vector<DriverEntry> list = readDriverList();
    const DriverEntry* chosen = pickDriver(list, args, error);
    if (!chosen) return fail(env, kExitUnreachable, "loopback: " + error);
    const DriverEntry& entry = *chosen;
    Session session(env, entry);
    if (!session.open(error)) return fail(env, kExitUnreachable, "loopback: " + error);
    AsioHost& first = session.host();
    double streamRate = rate.value_or(0);
    if (streamRate == 0) streamRate = first.query().rate;
    if (streamRate <= 0) return fail(env, kExitFailed, "loopback: the driver does not tell its sample rate");
    env.catchInterrupts();

    // A burst every tenth of a second after the first quarter (the stream
    // has settled), or every 16 buffers where that is longer: a round trip
    // up to the spacing is found, and the path takes fewer than 8 buffers.
    const size_t frames = size_t(std::llround(seconds * streamRate));
    const DriverFacts before = first.query();
    // The buffer grows with the rate's family; the size now is at the rate now.
    const double growth = before.rate > 0 ? std::max(1.0, streamRate / before.rate) : 4.0;
    // With the driver at 48000 Hz and a preferred size of 512, a stream at 96000 Hz has a growth
    // of 2; 16 * 2 * 512 = 16384 is more than the tenth of a second, 9600, and is used. When the
    // present rate is unknown, a growth of 4 is assumed.
    const size_t spacing =
        std::max(size_t(streamRate / 10), size_t(16.0 * growth * double(std::max<LONG>(before.preferredSize, 0))));
    LoopbackProbe probe(frames, size_t(streamRate / 4), spacing, 256);

    StreamPlan plan;
    plan.rate = streamRate;
    plan.layout = {2, 2, true, 0};
    plan.processor = &probe;
    plan.timedFrames = frames;
    // The probe ties its bursts and its recording to one run of positions. A second stream started
    // halfway would break that run, so a reset ends the measurement.
    plan.rebuildOnReset = false;
    plan.tick = [&] { return !probe.full(); };
    const StreamEnd end = runStream(env, session, plan, error);
    if (end == StreamEnd::Failed) return fail(env, kExitFailed, "loopback: " + error);
    // Unlike play and record, an interrupt is a failure here, because no result is given for a
    // part of the run.
    if (end == StreamEnd::Interrupted) return fail(env, kExitFailed, "loopback: stopped before the measurement ended");

    AsioHost& host = session.host();
    const DriverFacts facts = host.query();
    const double nominalNs = 1e9 * host.bufferSize() / streamRate;
    const std::span<const int64_t> times = host.switchTimes();
    // A switch missed between a burst's going out and its coming back shifts
    // the host's count of frames by a buffer: such a burst measures the
    // machine, not the path, and is left out.
    std::optional<size_t> low, high;
    // Every burst lands in exactly one of these three counts, so together they make up
    // probe.bursts().
    size_t found = 0;
    size_t disturbed = 0;
    size_t lost = 0;
    const size_t block = size_t(host.bufferSize());
    // Whether a switch was missed while frames `from` to `to` went through the host.
    auto missedWithin = [&](size_t from, size_t to) {
        // Frames are turned into indices of switches. A burst sent at 16800 and found after 1500
        // frames ends at 18556; with blocks of 512 that is switch 32 to 36, and with the margin
        // the times from 32 up to 54 are examined.
        const size_t firstSwitch = from / block;
        // A missed switch shows in the switches that follow it.
        const size_t lastSwitch = std::min(times.size(), to / block + 2 + 16);
        // A range for which no times were kept counts as disturbed, since nothing shows that its
        // switches all came.
        return firstSwitch >= lastSwitch ||
               missedSwitches(times.subspan(firstSwitch, lastSwitch - firstSwitch), nominalNs) != 0;
    };
    for (size_t k = 0; k < probe.bursts(); ++k) {
        const size_t start = probe.burstStart(k);
        const std::optional<size_t> at = probe.foundAt(k);
        // Tested before the burst is called lost, because a missed switch can be the very reason
        // it was not found. For a burst without a match the whole spacing is examined, as there is
        // no telling where it should have ended.
        if (missedWithin(start, start + (at ? *at + probe.burstFrames() : spacing))) {
            ++disturbed;
            continue;
        }
        if (!at) {
            ++lost;
            continue;
        }
        ++found;
        low = low ? std::min(*low, *at) : *at;
        high = high ? std::max(*high, *at) : *at;
    }
    const SwitchTiming timing = summarizeSwitches(times, nominalNs);
    const std::optional<TransferTiming> byTransfer = timeAgainstTransfers(times, host.bufferSize(), streamRate);
    // Nothing found and nothing lost means that the bursts were all set aside as disturbed. That
    // speaks about the machine and not about the device, so it gets its own message.
    if (found == 0 && lost == 0)
        return fail(env, kExitFailed,
                    "loopback: a switch was missed around each of the " + std::to_string(probe.bursts()) +
                        " signals (" + describe(timing) + (byTransfer ? "; " + describe(*byTransfer, nominalNs) : "") +
                        "): the machine is too busy to measure; run it again");
    if (found == 0)
        return fail(env, kExitFailed,
                    "loopback: none of " + std::to_string(lost) +
                        " signals came back in the inputs: is the device a loop-back one (velmowdm --sim loopback)?");
    const LONG reported = facts.inputLatency + facts.outputLatency;
    std::ostream& out = env.out();
    out << "loopback at " << rateText(streamRate) << ", buffer " << host.bufferSize() << " frames, through \""
        << entry.name << "\"\n";
    // At least one burst was found by this point, so low and high hold values. 1500 frames at
    // 48000 Hz are shown as "1500 frames (31.25 ms)", and a range is printed when the bursts did
    // not agree.
    out << "round trip measured " << framesText(LONG(*low), streamRate);
    if (*high != *low) out << " to " << framesText(LONG(*high), streamRate);
    out << " (" << found << " of " << probe.bursts() << " signals";
    if (disturbed != 0) out << ", " << disturbed << " left out for a missed switch";
    out << ")\n";
    // The comparison uses the shortest round trip measured.
    out << "latency reported input " << facts.inputLatency << " + output " << facts.outputLatency << " = "
        << framesText(reported, streamRate) << "; measured minus reported " << (long(*low) - long(reported))
        << " frames\n";
    out << "buffer switches: " << describe(timing) << "\n";
    if (byTransfer) out << "buffer switches " << describe(*byTransfer, nominalNs) << "\n";
    if (host.resyncs() != 0) out << "the driver asked for " << host.resyncs() << " resyncs\n";
    // The full report is printed first, and lost bursts then turn the exit code into a failure.
    // Bursts left out for a missed switch do not.
    if (lost != 0)
        return fail(env, kExitFailed, "loopback: " + std::to_string(lost) + " signals did not come back whole");
    return kExitOk;
}

}  // namespace

int run(const std::vector<std::string_view>& argv, cli::Environment& env) {
    Arguments args;
    std::string error;
    // Looked at before parse(), which would refuse the dashed forms as unknown options.
    if (!argv.empty() && (argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help")) {
        env.out() << kUsage << "\n";
        return kExitOk;
    }
    if (!parse(argv, args, error)) return fail(env, kExitUsage, error + "; " + kUsage);
    // A new command needs its name here and a branch below. With the name alone it would end up in
    // runLoopback, which takes whatever the tests before it let through.
    static constexpr std::string_view kCommands[] = {"list", "info", "play", "record", "loopback"};
    if (std::find(std::begin(kCommands), std::end(kCommands), args.command) == std::end(kCommands))
        return fail(env, kExitUsage, "unknown command \"" + args.command + "\"; " + kUsage);
    if (args.command == "list") return runList(env);
    // Like the tests above it, this runs before COM is started; record looks for its missing file
    // itself.
    if (args.command == "play" && args.file.empty())
        return fail(env, kExitUsage, std::string("play: no file given; ") + kUsage);

    // S_FALSE: COM was already started on this thread; each success is undone once.
    if (FAILED(CoInitialize(nullptr))) return fail(env, kExitFailed, "COM did not start on this thread");
    // Made after CoInitialize has succeeded, so a failed start is not undone. It is destroyed
    // after the command has returned, when the command's session and driver object are already
    // gone.
    struct Uninitialise {
        ~Uninitialise() { CoUninitialize(); }
    } uninitialise;
    // Each command checks what it was given before it loads a driver.
    if (args.command == "info") return runInfo(env, args);
    if (args.command == "play") return runPlay(env, args);
    if (args.command == "record") return runRecord(env, args);
    return runLoopback(env, args);
}

}  // namespace velmo::asiohost
