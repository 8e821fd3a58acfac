// Finding, opening and closing the driver's topology filter, and the rule
// that a closed client sends nothing: what the kernel receives (or not) and
// what the process's handle and memory books say afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "devclient/device_interface.h"
#include "platform/ks/ks.h"
#include "platform/win/inspect.h"
#include "tests/support/client_rig.h"

namespace velmo::testing {
namespace {

// Preset into outputs before a call. It differs from 0, so an output the method left alone can be
// told from one it cleared.
constexpr ULONG kSentinel = 0xA5A5A5A5;

// One row of the closed-client table. Each method gets wrapped into the same signature, so a
// single test body can run them all: the return value is the method's own, and `out` carries
// whatever shows if an output was touched.
struct ClosedCase {
    const char* method;
    // Calls the method with valid arguments; `out` is preset to kSentinel and
    // receives the method's output (when it has one).
    std::function<bool(CDeviceInterface&, ULONG& out)> call;
    ULONG outputAfter;  // 0 for the two methods that clear theirs first
};

// Rows for methods without an output ignore `out`, so they expect the preset back. Rows with
// several outputs fold the extra ones into `out` as 0xBAD, which makes any write to them fail the
// one comparison in the test. Arguments have to be valid, or a refusal could come from the
// argument check instead of the closed state.
const ClosedCase kClosedCases[] = {
    {"GetSettings",
     [](CDeviceInterface& d, ULONG& out) {
         DeviceSettingsBlock block;
         // Every word is preset, since the block itself is what the method would fill. Word 10
         // then stands for the block in `out`: it must still read kSentinel.
         for (uint32_t& w : block.words) w = kSentinel;
         const bool ok = d.GetSettings(&block);
         out = block.words[10];
         return ok;
     },
     kSentinel},
    {"SetSettings",
     [](CDeviceInterface& d, ULONG&) {
         const DeviceSettingsBlock block = factorySettings();
         return d.SetSettings(&block);
     },
     kSentinel},
    {"SaveSettings", [](CDeviceInterface& d, ULONG&) { return d.SaveSettings(); }, kSentinel},
    {"GetBufferFrames", [](CDeviceInterface& d, ULONG& out) { return d.GetBufferFrames(&out); }, 0},
    {"GetStatus",
     [](CDeviceInterface& d, ULONG& out) {
         // The method writes to a local block, so its rate word is handed on through `out` for the
         // comparison.
         DeviceStatusBlock block{kSentinel, kSentinel, {kSentinel, kSentinel, kSentinel, kSentinel}};
         const bool ok = d.GetStatus(&block);
         out = block.rate;
         return ok;
     },
     kSentinel},
    {"SetClientEvent",
     [](CDeviceInterface& d, ULONG&) { return d.SetClientEvent(1, 2, reinterpret_cast<HANDLE>(0x44)); }, kSentinel},
    {"SetBufferIndex", [](CDeviceInterface& d, ULONG&) { return d.SetBufferIndex(2, 1); }, kSentinel},
    {"ClearClientCapture", [](CDeviceInterface& d, ULONG&) { return d.ClearClientCapture(1, 0); }, kSentinel},
    {"ClearAllBuffers", [](CDeviceInterface& d, ULONG&) { return d.ClearAllBuffers(); }, kSentinel},
    {"GetLatencySetting", [](CDeviceInterface& d, ULONG& out) { return d.GetLatencySetting(&out); }, 0},
    {"SetLatencySetting", [](CDeviceInterface& d, ULONG&) { return d.SetLatencySetting(4, 1); }, kSentinel},
    {"IsAsioClientActive", [](CDeviceInterface& d, ULONG& out) { return d.IsAsioClientActive(&out); }, kSentinel},
    {"SetDeviceSampleRate", [](CDeviceInterface& d, ULONG&) { return d.SetDeviceSampleRate(48000); }, kSentinel},
    {"SetAsioBuffer",
     [](CDeviceInterface& d, ULONG&) { return d.SetAsioBuffer(1, 0, 1, 1, reinterpret_cast<void*>(0x1000)); },
     kSentinel},
    {"SetAsioRunState", [](CDeviceInterface& d, ULONG&) { return d.SetAsioRunState(1, 3, 3); }, kSentinel},
    {"MapSharedBuffer",
     [](CDeviceInterface& d, ULONG& out) {
         // Two in/out values must fit into one result. A changed address gives 0xBAD. A size still
         // at 4096 is turned back into kSentinel, the value the row expects. A changed size stays
         // in `out` as it is and fails the comparison, showing the number that was written.
         void* address = reinterpret_cast<void*>(uintptr_t{kSentinel});
         out = 4096;
         const bool ok = d.MapSharedBuffer(&address, &out);
         if (address != reinterpret_cast<void*>(uintptr_t{kSentinel}))
             out = 0xBAD;
         else if (out == 4096)
             out = kSentinel;
         return ok;
     },
     kSentinel},
    {"UnmapSharedBuffer",
     [](CDeviceInterface& d, ULONG&) { return d.UnmapSharedBuffer(reinterpret_cast<void*>(0x1000)); }, kSentinel},
    {"SetOutputReady", [](CDeviceInterface& d, ULONG&) { return d.SetOutputReady(1); }, kSentinel},
    {"IsDfuMode", [](CDeviceInterface& d, ULONG& out) { return d.IsDfuMode(&out); }, kSentinel},
    {"GetDeviceIds",
     [](CDeviceInterface& d, ULONG& out) {
         // The release goes straight to `out`; vendor and product have their own presets and only
         // report through 0xBAD.
         ULONG vendor = kSentinel, product = kSentinel;
         const bool ok = d.GetDeviceIds(&vendor, &product, &out);
         if (vendor != kSentinel || product != kSentinel) out = 0xBAD;
         return ok;
     },
     kSentinel},
    {"DfuCommandF0", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF0(); }, kSentinel},
    {"DfuCommandF1", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF1(); }, kSentinel},
    {"DfuCommandF2", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF2(); }, kSentinel},
    {"DfuCommandF3", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF3(); }, kSentinel},
    {"DfuCommandF5", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF5(); }, kSentinel},
    {"DfuCommandF6", [](CDeviceInterface& d, ULONG&) { return d.DfuCommandF6(); }, kSentinel},
    {"DfuDetach", [](CDeviceInterface& d, ULONG&) { return d.DfuDetach(); }, kSentinel},
    {"DfuGetState", [](CDeviceInterface& d, ULONG& out) { return d.DfuGetState(&out); }, kSentinel},
    {"DfuGetStatus",
     [](CDeviceInterface& d, ULONG& out) {
         // Status uses `out` directly. The other three words are preset here, because the test
         // body knows of one output only.
         ULONG state = kSentinel, poll = kSentinel, string = kSentinel;
         const bool ok = d.DfuGetStatus(&out, &state, &poll, &string);
         if (state != kSentinel || poll != kSentinel || string != kSentinel) out = 0xBAD;
         return ok;
     },
     kSentinel},
    {"DfuClearStatus", [](CDeviceInterface& d, ULONG&) { return d.DfuClearStatus(); }, kSentinel},
    {"DfuAbort", [](CDeviceInterface& d, ULONG&) { return d.DfuAbort(); }, kSentinel},
    {"DfuDownload",
     [](CDeviceInterface& d, ULONG&) {
         // Eight bytes are well within a block, so the false result can't come from the length
         // check that refuses more than 64 bytes.
         const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         return d.DfuDownload(0, block, sizeof block);
     },
     kSentinel},
    {"DfuUpload",
     [](CDeviceInterface& d, ULONG& out) {
         uint8_t block[64];
         // The buffer is not a ULONG, so it gets a byte pattern of its own. A changed length or
         // first byte turns `out` into 0xBAD; otherwise `out` still holds the preset from the test
         // body.
         std::memset(block, 0xA5, sizeof block);
         ULONG length = sizeof block;
         const bool ok = d.DfuUpload(0, block, &length);
         if (length != sizeof block || block[0] != 0xA5) out = 0xBAD;
         return ok;
     },
     kSentinel},
};

// No state is shared here: the rig and the client are locals of the test, so every method starts
// with a fresh driver and empty books.
class ClosedClient : public ::testing::TestWithParam<ClosedCase> {};

// Against a started device, so that a request that went out would reach it.
TEST_P(ClosedClient, ReturnsFalseAndSendsNothing) {
    // Declared before the client so that it is destroyed after it; the client's destructor still
    // finds the kernel it talks to.
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    // Never opened in this first half, so a method has no handle it could send through.
    CDeviceInterface device;
    ULONG out = kSentinel;
    EXPECT_FALSE(GetParam().call(device, out));
    EXPECT_EQ(out, GetParam().outputAfter);
    // Stricter than counting control requests: listings and opens are in `calls` too, so a method
    // that tried to open the device by itself would show here.
    EXPECT_TRUE(rig.link().calls.empty()) << rig.link().calls.size() << " calls reached the link";

    // The same once it has been open and closed again.
    ASSERT_TRUE(device.OpenDevice("VELMODRV"));
    device.CloseDevice();
    // Opening and closing leave their own entries, which have to go before the method is called a
    // second time.
    rig.link().calls.clear();
    // Preset again, since the first call may have cleared it to 0 and a second clearing would then
    // go unnoticed.
    out = kSentinel;
    EXPECT_FALSE(GetParam().call(device, out));
    EXPECT_EQ(out, GetParam().outputAfter);
    EXPECT_EQ(rig.link().controlCount(), 0u);
}

// The method's name becomes the last part of the test's name. GoogleTest wants these unique and
// made of letters, digits and underscores, so a new row needs a name of that form that is not in
// the table yet.
INSTANTIATE_TEST_SUITE_P(EveryMethod, ClosedClient, ::testing::ValuesIn(kClosedCases),
                         [](const auto& test) { return std::string(test.param.method); });

// Builds a listing entry in the same category as ours. The callers vary only the service name,
// because that is what the search compares.
win::PublishedInterface foreignTopology(std::string service) {
    return {KSCATEGORY_TOPOLOGY, "\\\\?\\usb#vid_1111&pid_2222#0#topology", "USB\\VID_1111&PID_2222\\0",
            std::move(service)};
}

// The topology interface the kernel itself published for our device.
std::string ourTopologyLink() {
    // Asks the kernel link directly and not through CDeviceInterface, so the expected path does
    // not depend on the code under test. An empty string means no entry matched, which callers
    // needing a path check. The listing is checked with EXPECT because GoogleTest's ASSERT macros
    // can't be used in a function that returns a value.
    std::vector<win::PublishedInterface> listed;
    EXPECT_TRUE(NT_SUCCESS(win::kernelLink()->listInterfaces(&KSCATEGORY_TOPOLOGY, listed)));
    for (const win::PublishedInterface& i : listed)
        if (i.serviceName == "VELMODRV") return i.symbolicLink;
    return "";
}

TEST(OpenDevice, OpensTheTopologyFilterOfTheDriverAndClosesItAgain) {
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    const std::string topology = ourTopologyLink();
    ASSERT_FALSE(topology.empty());
    // Baselines are taken once the rig runs, so the later differences come from the client alone.
    // Handles and local blocks are counted separately: the client holds a handle while open but no
    // block.
    const size_t handles = win::openHandleCount();
    const size_t blocks = win::localBlockCount();
    // Drops the listing made by ourTopologyLink(), which would otherwise count towards the single
    // enumeration expected below.
    rig.link().calls.clear();
    {
        // The inner scope ends the client's life before the last checks, so that they see what its
        // destructor did.
        CDeviceInterface device;
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.GetHandle(), INVALID_HANDLE_VALUE);
        ASSERT_TRUE(device.OpenDevice("VELMODRV"));
        EXPECT_TRUE(device.IsOpen());
        EXPECT_NE(device.GetHandle(), INVALID_HANDLE_VALUE);
        // Comparing the whole list proves two things at once: the right path was opened, and
        // nothing else was.
        EXPECT_EQ(rig.link().created(), std::vector<std::string>{topology});
        const auto listings = std::count_if(rig.link().calls.begin(), rig.link().calls.end(),
                                            [](const LinkCall& call) { return call.kind == LinkCall::Kind::List; });
        EXPECT_EQ(listings, 1) << "one enumeration finds the device and its path";
        EXPECT_EQ(win::openHandleCount(), handles + 1);
        // The path block went back with LocalFree.
        EXPECT_EQ(win::localBlockCount(), blocks);

        // Opening again does not keep the first handle.
        ASSERT_TRUE(device.OpenDevice("VELMODRV"));
        // Still one above the baseline. Had the first handle been kept, the count would be two
        // above it.
        EXPECT_EQ(win::openHandleCount(), handles + 1);
        device.CloseDevice();
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.GetHandle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(win::openHandleCount(), handles);
        // Left open on purpose, so the destructor has a handle to close when the scope ends.
        ASSERT_TRUE(device.OpenDevice("VELMODRV"));
    }
    // The destructor closes what is open.
    EXPECT_EQ(win::openHandleCount(), handles);
    EXPECT_EQ(win::localBlockCount(), blocks);
}

struct NameCase {
    const char* wanted;
    bool found;
};

// The service is "VELMODRV"; the comparison ignores case and nothing else.
TEST(OpenDevice, MatchesTheServiceNameWithoutRegardToCase) {
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    // The three spellings differ in case only. VELMODR is one letter short and VELMODRV2 one too
    // long, so a comparison that stops at the shorter of the two names would wrongly accept them.
    for (const NameCase& c : {NameCase{"VELMODRV", true}, NameCase{"velmodrv", true}, NameCase{"VelmoDrv", true},
                              NameCase{"VELMODR", false}, NameCase{"VELMODRV2", false}, NameCase{"", false}}) {
        SCOPED_TRACE(c.wanted);
        // A new client for each name: a handle from an earlier match can't make IsOpen() true for
        // a name that should fail.
        CDeviceInterface device;
        EXPECT_EQ(device.OpenDevice(c.wanted), c.found);
        EXPECT_EQ(device.IsOpen(), c.found);
    }
}

TEST(OpenDevice, SkipsATopologyDeviceOfAnotherDriverListedFirst) {
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    const std::string topology = ourTopologyLink();
    // Goes ahead of the kernel's own entries in the listing, so taking the first topology
    // interface without comparing services would open the wrong one.
    rig.link().extraFirst = {foreignTopology("OTHERAUDIO")};
    rig.link().calls.clear();
    CDeviceInterface device;
    ASSERT_TRUE(device.OpenDevice("VELMODRV"));
    // One create with our path: the other driver's filter was passed over without being opened.
    EXPECT_EQ(rig.link().created(), std::vector<std::string>{topology});
}

// A device whose service cannot be read ends the search, even though ours
// follows it: one without the property, one whose name overflows the 128-byte buffer.
TEST(OpenDevice, StopsAtADeviceWhoseServiceCannotBeRead) {
    // The empty name stands for the missing property. The other has 200 characters, more than the
    // 128 bytes there are for it. The trace prints the size, 0 or 200, to tell the rounds apart.
    for (const std::string& service : {std::string(), std::string(200, 'X')}) {
        SCOPED_TRACE(service.size());
        // Built anew in each round, so the entry put first in one round is gone in the next.
        ClientRig rig;
        ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
        rig.link().extraFirst = {foreignTopology(service)};
        rig.link().calls.clear();
        CDeviceInterface device;
        EXPECT_FALSE(device.OpenDevice("VELMODRV"));
        EXPECT_FALSE(device.IsOpen());
        // An open that was tried and failed would also return false. The empty list shows that the
        // search ended before any path was opened, ours included.
        EXPECT_TRUE(rig.link().created().empty());
    }
}

TEST(OpenDevice, FailsWithoutADeviceAndLeavesNothingBehind) {
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    rig.rig().unplug();
    // Counted after unplugging, so handles or blocks that the removal itself gives back do not
    // distort the comparison.
    const size_t handles = win::openHandleCount();
    const size_t blocks = win::localBlockCount();
    CDeviceInterface device;
    EXPECT_FALSE(device.OpenDevice("VELMODRV"));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(win::openHandleCount(), handles);
    EXPECT_EQ(win::localBlockCount(), blocks);
}

}  // namespace
}  // namespace velmo::testing
