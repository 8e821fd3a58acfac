// The firmware-update state machine: every state against the requests that
// matter (a table), poll timeouts against the clock, and whole updates through
// the device - download, manifestation, re-enumeration, upload back.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "device/dfu.h"
#include "device/flash.h"
#include "device/status_words.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;
using usb::TransferResult;

// Tests the update state machine at two levels. DfuMachine calls Dfu::handle() directly, brings
// the machine to a chosen state with driveTo() and checks single requests against kTransitions.
// Updater joins a SimulatedDevice and a Host and runs whole updates: download(), then manifest(),
// then uploadAll() to read the image back. Both levels move a manual clock forward by the poll
// times, so no test really waits. The request type chosen here follows the data direction: 0xA1
// for the three requests that return data, 0x21 for the rest.
constexpr uint8_t typeOf(DfuRequest r) {
    return r == DfuRequest::Upload || r == DfuRequest::GetStatus || r == DfuRequest::GetState ? 0xA1 : 0x21;
}

// --- The machine alone ---------------------------------------------------

struct Step {
    uint8_t request;  // a DfuRequest, or anything else
    uint16_t value;
    uint16_t length;
};

// For a detach, value is the timeout in milliseconds and there is no data stage.
constexpr Step detach{0, 1000, 0};
constexpr Step getStatus{3, 0, kDfuGetStatusLength};
constexpr Step getState{5, 0, 1};
constexpr Step clearStatus{4, 0, 0};
constexpr Step abortStep{6, 0, 0};
// The default of 64 is the transfer size given to the fixture's Dfu, so it is the largest block
// accepted; the table tries 65 to go one over.
constexpr Step dnload(uint16_t block, uint16_t length = 64) { return {1, block, length}; }
constexpr Step upload(uint16_t block, uint16_t length = 64) { return {2, block, length}; }

// Request codes above 6 are not DfuRequest values, so they are not cast and print as "request".
std::string describeStep(const Step& s) {
    const char* name = s.request <= 6 ? toString(static_cast<DfuRequest>(s.request)) : "request";
    return std::string(name) + "(" + std::to_string(s.value) + ", " + std::to_string(s.length) + ")";
}

class DfuMachine : public ::testing::Test {
protected:
    // Runs one request with a buffer of exactly s.length bytes. The buffer serves as the payload
    // of a download and as the space for the reply of an upload or status read. Codes above 6 go
    // out as 0x21, which lets the table try a request the protocol does not have.
    usb::ControlOutcome send(const Step& s) {
        const uint8_t type = s.request <= 6 ? typeOf(static_cast<DfuRequest>(s.request)) : 0x21;
        std::vector<uint8_t> data(s.length, 0xA5);
        return dfu.handle({type, s.request, s.value, 0, s.length}, data);
    }

    // Reaches `target` the way a host would.
    void driveTo(DfuState target) {
        // Replies are ignored here, since the path to Error depends on a stall. The ASSERT_EQ at
        // the end of driveTo() catches a path that went wrong.
        const auto run = [&](std::initializer_list<Step> steps) {
            for (const Step& s : steps) {
                send(s);
            }
        };
        // A fresh flash drops what an earlier row staged or committed. The clock is not set back,
        // so only time differences may matter to the machine.
        flash = Flash(64 * 1024, factoryImage(8192), factoryImage(8192));
        // The two App states start from AppIdle; all the others belong to the loader and start
        // from Idle.
        dfu.reset(target == DfuState::AppIdle || target == DfuState::AppDetach ? DfuState::AppIdle : DfuState::Idle);
        switch (target) {
            case DfuState::AppIdle:
            case DfuState::Idle: break;
            case DfuState::AppDetach: run({detach}); break;
            case DfuState::DownloadSync: run({dnload(0)}); break;
            case DfuState::DownloadBusy: run({dnload(0), getStatus}); break;
            case DfuState::DownloadIdle:
                run({dnload(0), getStatus});
                // The first GETSTATUS moves DownloadSync to DownloadBusy. The 5 ms block time must
                // pass before the second one, or the machine would still report busy.
                clock.advanceMs(5);
                run({getStatus});
                break;
            case DfuState::ManifestSync:
                // The longer paths call driveTo() for the state before, which resets flash and
                // machine again, and then add their own last step. ManifestWaitReset therefore
                // goes through Manifest, ManifestSync and DownloadIdle.
                driveTo(DfuState::DownloadIdle);
                // A download of length 0 ends the image and starts manifestation.
                run({dnload(1, 0)});
                break;
            case DfuState::Manifest:
                driveTo(DfuState::ManifestSync);
                run({getStatus});
                break;
            case DfuState::ManifestWaitReset:
                driveTo(DfuState::Manifest);
                // Once the 50 ms are over, tick() lets the machine see that without a request. A
                // GETSTATUS could not confirm it, because ManifestWaitReset answers nothing.
                clock.advanceMs(50);
                dfu.tick();
                break;
            case DfuState::UploadIdle: run({upload(0)}); break;
            // CLRSTATUS is refused in Idle, which makes it the shortest way into Error. It leaves
            // ErrStalledPacket as the status, and the Error rows of the table count on that.
            case DfuState::Error: run({clearStatus}); break;
        }
        // On failure this leaves driveTo() only, so callers that must not go on have to check
        // HasFatalFailure().
        ASSERT_EQ(dfu.state(), target) << "could not reach " << toString(target);
    }

    ManualClock clock;
    // The 8192-byte image is 128 whole blocks of 64, so the uploads of blocks 0 and 1 in the table
    // are full ones and do not end the transfer.
    Flash flash{64 * 1024, factoryImage(8192), factoryImage(8192)};
    // Transfer size 64, block time 5 ms, manifest time 50 ms; driveTo() advances the clock by the
    // last two. Declared after flash and clock because members are built in order and this one
    // needs both.
    Dfu dfu{{64, 5, 50}, flash, clock.source()};
};

struct Transition {
    DfuState from;
    Step step;
    TransferResult result;
    DfuState to;
    std::optional<DfuStatus> status;  // checked when given
};

using S = DfuState;
using R = TransferResult;
constexpr auto kOk = DfuStatus::Ok;
constexpr auto kStalled = DfuStatus::ErrStalledPacket;
constexpr auto kAddress = DfuStatus::ErrAddress;

// Each row starts from its own driveTo(), so the order of rows does not matter. No time passes
// between reaching a state and sending the step, which is why GETSTATUS in DownloadBusy and
// Manifest stays where it is. A refusal in AppIdle changes nothing, in AppDetach it falls back to
// AppIdle, and in the loader states it leads to Error. A block number must be the next one or a
// repeat of the last: after block 0, both 1 and 0 pass, but 5 is an address error.
const Transition kTransitions[] = {
    {S::AppIdle, detach, R::Ok, S::AppDetach, kOk},
    {S::AppIdle, getStatus, R::Ok, S::AppIdle, kOk},
    {S::AppIdle, getState, R::Ok, S::AppIdle, kOk},
    {S::AppIdle, dnload(0), R::Stall, S::AppIdle, kOk},
    {S::AppIdle, upload(0), R::Stall, S::AppIdle, kOk},
    {S::AppIdle, clearStatus, R::Stall, S::AppIdle, kOk},
    {S::AppIdle, abortStep, R::Stall, S::AppIdle, kOk},

    {S::AppDetach, getStatus, R::Ok, S::AppDetach, kOk},
    {S::AppDetach, getState, R::Ok, S::AppDetach, kOk},
    {S::AppDetach, detach, R::Stall, S::AppIdle, kOk},
    {S::AppDetach, dnload(0), R::Stall, S::AppIdle, kOk},

    {S::Idle, dnload(0), R::Ok, S::DownloadSync, kOk},
    {S::Idle, dnload(0, 0), R::Stall, S::Error, kStalled},
    {S::Idle, dnload(1), R::Stall, S::Error, kAddress},
    {S::Idle, dnload(0, 65), R::Stall, S::Error, kStalled},
    {S::Idle, upload(0), R::Ok, S::UploadIdle, kOk},
    {S::Idle, upload(0, 0), R::Stall, S::Error, kStalled},
    {S::Idle, upload(0, 65), R::Stall, S::Error, kStalled},
    {S::Idle, upload(3), R::Stall, S::Error, kAddress},
    {S::Idle, abortStep, R::Ok, S::Idle, kOk},
    {S::Idle, getStatus, R::Ok, S::Idle, kOk},
    {S::Idle, getState, R::Ok, S::Idle, kOk},
    {S::Idle, {3, 0, 5}, R::Stall, S::Error, kStalled},  // GETSTATUS of the wrong size
    {S::Idle, clearStatus, R::Stall, S::Error, kStalled},
    {S::Idle, detach, R::Stall, S::Error, kStalled},
    {S::Idle, {7, 0, 0}, R::Stall, S::Error, kStalled},

    {S::DownloadSync, getStatus, R::Ok, S::DownloadBusy, kOk},
    {S::DownloadSync, getState, R::Ok, S::DownloadSync, kOk},
    {S::DownloadSync, dnload(1), R::Stall, S::Error, kStalled},
    {S::DownloadSync, abortStep, R::Stall, S::Error, kStalled},

    {S::DownloadBusy, getStatus, R::Ok, S::DownloadBusy, kOk},
    {S::DownloadBusy, getState, R::Stall, S::Error, kStalled},
    {S::DownloadBusy, dnload(1), R::Stall, S::Error, kStalled},
    {S::DownloadBusy, abortStep, R::Stall, S::Error, kStalled},

    {S::DownloadIdle, dnload(1), R::Ok, S::DownloadSync, kOk},
    {S::DownloadIdle, dnload(0), R::Ok, S::DownloadSync, kOk},  // the last block again: a retry
    {S::DownloadIdle, dnload(5), R::Stall, S::Error, kAddress},
    {S::DownloadIdle, dnload(1, 0), R::Ok, S::ManifestSync, kOk},
    {S::DownloadIdle, abortStep, R::Ok, S::Idle, kOk},
    {S::DownloadIdle, upload(0), R::Stall, S::Error, kStalled},
    {S::DownloadIdle, getStatus, R::Ok, S::DownloadIdle, kOk},
    {S::DownloadIdle, clearStatus, R::Stall, S::Error, kStalled},

    {S::ManifestSync, getStatus, R::Ok, S::Manifest, kOk},
    {S::ManifestSync, getState, R::Ok, S::ManifestSync, kOk},
    {S::ManifestSync, dnload(2), R::Stall, S::Error, kStalled},
    {S::ManifestSync, abortStep, R::Stall, S::Error, kStalled},

    {S::Manifest, getStatus, R::Ok, S::Manifest, kOk},
    {S::Manifest, getState, R::Stall, S::Error, kStalled},
    {S::Manifest, abortStep, R::Stall, S::Error, kStalled},

    {S::ManifestWaitReset, getStatus, R::NoResponse, S::ManifestWaitReset, kOk},
    {S::ManifestWaitReset, abortStep, R::NoResponse, S::ManifestWaitReset, kOk},
    {S::ManifestWaitReset, clearStatus, R::NoResponse, S::ManifestWaitReset, kOk},

    {S::UploadIdle, upload(1), R::Ok, S::UploadIdle, kOk},
    {S::UploadIdle, upload(0), R::Ok, S::UploadIdle, kOk},  // the last block again
    {S::UploadIdle, upload(7), R::Stall, S::Error, kAddress},
    {S::UploadIdle, abortStep, R::Ok, S::Idle, kOk},
    {S::UploadIdle, dnload(0), R::Stall, S::Error, kStalled},
    {S::UploadIdle, getStatus, R::Ok, S::UploadIdle, kOk},
    {S::UploadIdle, getState, R::Ok, S::UploadIdle, kOk},

    {S::Error, clearStatus, R::Ok, S::Idle, kOk},
    {S::Error, getStatus, R::Ok, S::Error, kStalled},
    {S::Error, getState, R::Ok, S::Error, kStalled},
    {S::Error, abortStep, R::Stall, S::Error, kStalled},
    {S::Error, dnload(0), R::Stall, S::Error, kStalled},
    {S::Error, upload(0), R::Stall, S::Error, kStalled},
};

TEST_F(DfuMachine, TransitionTable) {
    for (const Transition& t : kTransitions) {
        driveTo(t.from);
        // Without this check the step would run from the wrong state and add a second, misleading
        // failure.
        if (HasFatalFailure()) {
            return;
        }
        const usb::ControlOutcome out = send(t.step);
        const bool match = out.result == t.result && dfu.state() == t.to && (!t.status || dfu.status() == *t.status);
        // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_TRUE(match) << "from " << toString(t.from) << ", " << describeStep(t.step) << ": got "
                           << toString(out.result) << " " << toString(dfu.state()) << " " << toString(dfu.status())
                           << ", want " << toString(t.result) << " " << toString(t.to) << " "
                           << (t.status ? toString(*t.status) : "(any)");
    }
}

TEST_F(DfuMachine, GetStatusReportsTheStateItEnters) {
    // DownloadSync and ManifestSync are the telling cases: GETSTATUS itself moves them to
    // DownloadBusy and Manifest, and the report must name the new state, not the one the request
    // found.
    for (const DfuState from : {S::AppIdle, S::Idle, S::DownloadSync, S::ManifestSync, S::UploadIdle, S::Error}) {
        driveTo(from);
        std::vector<uint8_t> report(kDfuGetStatusLength);
        ASSERT_EQ(dfu.handle({0xA1, 3, 0, 0, kDfuGetStatusLength}, report).length, kDfuGetStatusLength);
        EXPECT_EQ(report[4], static_cast<uint8_t>(dfu.state())) << "from " << toString(from);
        EXPECT_EQ(report[0], static_cast<uint8_t>(dfu.status())) << "from " << toString(from);
        EXPECT_EQ(report[5], 0) << "iString";
    }
}

TEST_F(DfuMachine, WrongDirectionIsRefused) {
    driveTo(S::Idle);
    std::vector<uint8_t> buffer(6);
    // GETSTATUS with its correct length but sent as an OUT request, so the direction is the only
    // thing wrong.
    EXPECT_EQ(dfu.handle({0x21, 3, 0, 0, 6}, buffer).result, R::Stall);
    EXPECT_EQ(dfu.state(), S::Error);
}

TEST(DfuNames, EveryStateAndStatusHasItsOwnName) {
    std::set<std::string> names;
    for (uint8_t s = 0; s <= 10; ++s) {
        names.insert(toString(static_cast<DfuState>(s)));
    }
    for (uint8_t s = 0; s <= 15; ++s) {
        names.insert(toString(static_cast<DfuStatus>(s)));
    }
    for (uint8_t r = 0; r <= 6; ++r) {
        names.insert(toString(static_cast<DfuRequest>(r)));
    }
    // All three enums share one set, so a name used twice, even by two different enums, makes the
    // total fall below 34.
    EXPECT_EQ(names.size(), 11u + 16u + 7u);
    EXPECT_EQ(names.count("?"), 0u);
}

// --- Through the device --------------------------------------------------

// A host that knows how to run an update.
class Updater {
public:
    // Configures the device at once, since the update requests go to an interface of the active
    // configuration.
    explicit Updater(Config c) : dev(std::move(c)) { host.configure(); }

    // Downloads `image` block by block, polling as told; false when refused.
    bool download(const std::vector<uint8_t>& image) {
        const uint16_t size = dev.config().transferSize;
        for (size_t offset = 0, block = 0; offset < image.size(); offset += size, ++block) {
            const size_t n = std::min<size_t>(size, image.size() - offset);
            const auto first = image.begin() + static_cast<std::ptrdiff_t>(offset);
            if (!host.dfuOut(DfuRequest::Download, static_cast<uint16_t>(block),
                             {first, first + static_cast<std::ptrdiff_t>(n)})
                     .ok()) {
                return false;
            }
            // The next block is accepted only in DownloadIdle; sent any earlier, it would stall
            // and put the machine in Error.
            if (!waitWhileBusy(DfuState::DownloadIdle)) {
                return false;
            }
        }
        return true;
    }
    // Polls until the device reports the wanted state, moving the clock by the time each report
    // asks for. With a 5 ms block time the first poll reports busy and the second DownloadIdle.
    // The limit of ten polls ends the loop when the device settles in some other state, such as
    // Error.
    bool waitWhileBusy(DfuState until) {
        for (int polls = 0; polls < 10; ++polls) {
            const Host::DfuReport r = host.getStatus();
            if (!r.ok) {
                return false;
            }
            if (r.state == until) {
                return true;
            }
            dev.clock().advanceMs(r.pollMs);
        }
        return false;
    }
    // Ends the download and lets manifestation run to the reboot.
    void manifest() {
        // 0xFFFF is not the next block number in these tests; an empty download must be accepted
        // whatever number it carries.
        ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0xFFFF, {}).ok());
        const Host::DfuReport r = host.getStatus();
        ASSERT_EQ(r.state, DfuState::Manifest);
        ASSERT_EQ(r.pollMs, dev.config().manifestPollMs);
        dev.clock().advanceMs(r.pollMs);
        // With the time already advanced, idle() lets the device act on it and reboot. No request
        // is sent, as the device would not answer one while it waits for the reset.
        dev.idle();
    }
    // Reads blocks until one comes back shorter than the transfer size. An image of 128 bytes with
    // 64-byte blocks takes three reads, the last one empty. A refused read is reported as a
    // failure and ends the loop with what has been read so far.
    std::vector<uint8_t> uploadAll() {
        std::vector<uint8_t> image;
        const uint16_t size = dev.config().transferSize;
        for (uint16_t block = 0;; ++block) {
            const testing::Reply r = host.dfuIn(DfuRequest::Upload, block, size);
            EXPECT_TRUE(r.ok()) << "block " << block;
            image.insert(image.end(), r.bytes.begin(), r.bytes.end());
            if (!r.ok() || r.bytes.size() < size) {
                return image;
            }
        }
    }

    // Must stay above host, which binds to it and sends its first request from the constructor.
    SimulatedDevice dev;
    Host host{dev};
};

// The "dfu-only" variant takes downloads and uploads straight away, so these tests need no detach
// first.
class DfuDevice : public ::testing::Test, protected Updater {
protected:
    DfuDevice() : Updater(*variantByName("dfu-only")) {}
};

std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) {
        // i * 7 alone repeats every 256 bytes in a uint8_t; adding i >> 8 makes each such stretch
        // differ, so misplaced blocks show up. With seed 1, byte 0 is 1 and byte 256 is 2.
        p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return p;
}

TEST_F(DfuDevice, GetStatusKeepsReportingBusyUntilThePollTimeout) {
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0, payload(64, 1)).ok());
    Host::DfuReport r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::DownloadBusy);
    EXPECT_EQ(r.pollMs, 5u);
    // The block takes 5000 us. At 4000 us one full millisecond is left; at 4999 us the last
    // microsecond still has to read as 1 ms; at 5000 us the block is done.
    dev.clock().advanceMs(4);
    r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::DownloadBusy);
    EXPECT_EQ(r.pollMs, 1u);
    dev.clock().advance(999);
    r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::DownloadBusy) << "1 us short";
    EXPECT_EQ(r.pollMs, 1u) << "rounded up: 0 would tell the host not to wait";
    dev.clock().advance(1);
    r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::DownloadIdle);
    EXPECT_EQ(r.pollMs, 0u);
}

TEST(DfuPollTimeout, IsThreeLittleEndianBytes) {
    Config c = *variantByName("dfu-only");
    // Three different non-zero bytes, so a swapped or missing one changes the reply.
    c.manifestPollMs = 0x012345;
    SimulatedDevice dev(c);
    Host host(dev);
    host.configure();
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0, payload(10, 0)).ok());
    ASSERT_EQ(host.getStatus().state, DfuState::DownloadBusy);
    dev.clock().advanceMs(5);
    ASSERT_EQ(host.getStatus().state, DfuState::DownloadIdle);
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 1, {}).ok());
    // Read raw rather than through getStatus(), to check the bytes on the wire. In order they are
    // status 0, the poll time 0x45, 0x23, 0x01, state 7 for Manifest, and string index 0.
    const testing::Reply r = host.dfuIn(DfuRequest::GetStatus, 0, 6);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x00, 0x45, 0x23, 0x01, 0x07, 0x00})) << hexOf(r.bytes);
}

// Normal mode, detach, download, manifest, back in normal mode with the new
// image; detach again and read it back.
TEST(DfuRoundTrip, DownloadThenUploadGivesTheSameBytes) {
    // A default Config starts in normal mode, so unlike the dfu-only tests this one has to detach
    // before it can download.
    Updater f{Config{}};
    SimulatedDevice& dev = f.dev;
    Host& host = f.host;
    const std::vector<uint8_t> image = makeFirmwareImage(payload(1000, 3));  // not a whole number of blocks

    ASSERT_EQ(dev.mode(), Mode::Normal);
    ASSERT_EQ(dev.updateInterface(), 3);
    ASSERT_TRUE(host.dfuOut(DfuRequest::Detach, 500).ok());
    ASSERT_EQ(dev.mode(), Mode::UpdateOnly);
    // Detaching makes the device enumerate again in update mode, so the host must select the
    // configuration once more before it uses the interface.
    host.configure();
    ASSERT_TRUE(f.download(image)) << dev.transcript().toString();
    // Checked before manifest(), which turns the staged bytes into the current image.
    EXPECT_EQ(std::vector<uint8_t>(dev.flash().staged().begin(), dev.flash().staged().end()), image);
    f.manifest();

    EXPECT_EQ(dev.mode(), Mode::Normal);
    EXPECT_EQ(std::vector<uint8_t>(dev.flash().image().begin(), dev.flash().image().end()), image);
    EXPECT_EQ(dev.firmwareFlags(), kFirmwareImageValid) << "valid, no longer the factory image";
    EXPECT_EQ(dev.dfu().state(), DfuState::AppIdle);

    host.configure();
    // Uploads are refused in normal mode, so reading the image back takes a second detach.
    ASSERT_TRUE(host.dfuOut(DfuRequest::Detach, 500).ok());
    host.configure();
    const std::vector<uint8_t> back = f.uploadAll();
    EXPECT_EQ(back, image) << "got " << back.size() << " bytes";
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle) << "the short block ended the upload";
}

TEST_F(DfuDevice, UploadOfWholeBlocksEndsWithAnEmptyOne) {
    // The test rests on this: with any remainder the last block would be short, and no empty one
    // would follow.
    ASSERT_EQ(dev.flash().image().size() % 64, 0u);
    const std::vector<uint8_t> back = uploadAll();
    EXPECT_EQ(back, std::vector<uint8_t>(dev.flash().image().begin(), dev.flash().image().end()));
    // The extra one is the empty read, which counts as a block: 128 bytes would give 128 / 64 + 1
    // = 3.
    EXPECT_EQ(dev.dfu().blocksUploaded(), dev.flash().image().size() / 64 + 1);
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle);
}

TEST(DfuCapacity, DownloadPastTheFlashIsAnAddressError) {
    Config c = *variantByName("dfu-only");
    // Room for 256 bytes, so blocks 0 to 3 fill the flash exactly and block 4 starts at its end,
    // where even one byte is too many. The factory image is made smaller to fit as well.
    c.flashCapacity = 4 * 64;
    c.factoryImageSize = 128;
    SimulatedDevice dev(c);
    Host host(dev);
    host.configure();
    for (uint16_t block = 0; block < 4; ++block) {
        ASSERT_TRUE(host.dfuOut(DfuRequest::Download, block, payload(64, 0)).ok()) << block;
        // The first GETSTATUS starts the busy time; the one after the 5 ms sees it over.
        host.getStatus();
        dev.clock().advanceMs(5);
        ASSERT_EQ(host.getStatus().state, DfuState::DownloadIdle);
    }
    EXPECT_TRUE(host.dfuOut(DfuRequest::Download, 4, payload(1, 0)).stalled());
    EXPECT_EQ(dev.dfu().state(), DfuState::Error);
    EXPECT_EQ(dev.dfu().status(), DfuStatus::ErrAddress);
}

TEST_F(DfuDevice, AnImageThatDoesNotCheckLeavesTheLoaderInCharge) {
    std::vector<uint8_t> bad = makeFirmwareImage(payload(300, 9));
    // One flipped bit. The download still succeeds, because the image is checked during
    // manifestation and not block by block.
    bad[17] ^= 0x40;
    ASSERT_TRUE(download(bad));
    manifest();
    EXPECT_EQ(dev.mode(), Mode::UpdateOnly);
    EXPECT_EQ(dev.dfu().state(), DfuState::Error);
    EXPECT_EQ(dev.dfu().status(), DfuStatus::ErrFirmware);
    EXPECT_EQ(dev.firmwareFlags() & kFirmwareImageValid, 0u);

    // The host clears the error and tries again with a good image.
    host.configure();
    // Needed before the retry: in Error a download is refused until the status is cleared.
    ASSERT_TRUE(host.dfuOut(DfuRequest::ClearStatus).ok());
    ASSERT_TRUE(download(makeFirmwareImage(payload(300, 9))));
    manifest();
    EXPECT_EQ(dev.mode(), Mode::Normal);
}

// A host that lost the answer to a block sends it again with the same number.
TEST_F(DfuDevice, ARepeatedBlockReplacesTheLastOne) {
    // c is shorter than the block it replaces, so the staged size must shrink from 128 to 94
    // bytes. Overwriting only the first 30 bytes of b would leave its tail behind and fail the
    // comparison.
    const std::vector<uint8_t> a = payload(64, 1), b = payload(64, 2), c = payload(30, 3);
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0, a).ok());
    ASSERT_TRUE(waitWhileBusy(DfuState::DownloadIdle));
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 1, b).ok());
    ASSERT_TRUE(waitWhileBusy(DfuState::DownloadIdle));
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 1, c).ok());
    ASSERT_TRUE(waitWhileBusy(DfuState::DownloadIdle));
    std::vector<uint8_t> want = a;
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(std::vector<uint8_t>(dev.flash().staged().begin(), dev.flash().staged().end()), want);
}

TEST_F(DfuDevice, AbortKeepsTheOldImage) {
    const std::vector<uint8_t> before(dev.flash().image().begin(), dev.flash().image().end());
    // This is no valid firmware image, which does not matter as it is never manifested.
    ASSERT_TRUE(download(payload(128, 5)));
    ASSERT_TRUE(host.dfuOut(DfuRequest::Abort).ok());
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle);
    EXPECT_TRUE(dev.flash().staged().empty());
    EXPECT_EQ(std::vector<uint8_t>(dev.flash().image().begin(), dev.flash().image().end()), before);
    EXPECT_EQ(dev.flash().commits(), 0u);
}

TEST_F(DfuDevice, OnlyTheUpdateInterfaceAnswers) {
    // The update interface is 0 in this variant, so index 1 names another one. Index 0x0100 has
    // interface 0 in the low byte but 1 in the high byte, and that is refused too.
    EXPECT_TRUE(host.in(0xA1, 3, 0, 1, 6).stalled());
    EXPECT_TRUE(host.in(0xA1, 3, 0, 0x0100, 6).stalled()) << "an entity byte is not an interface";
    // Idle shows that the refusals came before the state machine; a stall of its own would have
    // put it in Error.
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle);
    EXPECT_TRUE(host.in(0xA1, 3, 0, 0, 6).ok());
}

TEST(DfuRuntime, NormalModeOffersOnlyDetachStatusAndState) {
    SimulatedDevice dev;
    Host host(dev);
    host.configure();
    EXPECT_TRUE(host.dfuOut(DfuRequest::Download, 0, payload(64, 0)).stalled());
    EXPECT_TRUE(host.dfuIn(DfuRequest::Upload, 0, 64).stalled());
    // The single byte 0 is AppIdle, so the two refused requests before it left the state alone.
    EXPECT_EQ(host.dfuIn(DfuRequest::GetState, 0, 1).bytes, std::vector<uint8_t>{0});
    const Host::DfuReport r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::AppIdle);
    EXPECT_EQ(r.status, DfuStatus::Ok);
    EXPECT_EQ(dev.mode(), Mode::Normal);
}

}  // namespace
}  // namespace device
