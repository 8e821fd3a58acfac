// The generic base on its own: every device operation it does not serve
// refuses in its result's own form and leaves what the caller passed alone.
// A status of success there would tell a caller that checks (the property
// handler, a MIDI stream) that the device did what nobody did.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/adapter/adapter_base.h"

namespace adaptertest {
namespace {

constexpr UCHAR kSentinel = 0xA5;

// What a caller hands in: records the base must leave as they were.
struct Outputs {
    velmo::DeviceSettingsBlock settings;
    velmo::DeviceStatusBlock status;
    velmo::DeviceControlRecord control;
    velmo::DfuRecord dfu;
    ULONG words[3];
    Outputs() { std::memset(static_cast<void*>(this), kSentinel, sizeof *this); }
    bool untouched() const {
        const auto* bytes = reinterpret_cast<const UCHAR*>(this);
        for (size_t i = 0; i < sizeof *this; ++i)
            if (bytes[i] != kSentinel) return false;
        return true;
    }
};

struct UnservedStatusCase {
    const char* name;
    std::function<NTSTATUS(IAdapterCommon&, Outputs&)> call;
};

class UnservedStatus : public ::testing::TestWithParam<UnservedStatusCase> {};

TEST_P(UnservedStatus, IsNotImplementedAndWritesNothing) {
    AdapterCommon base(nullptr);
    Outputs out;
    EXPECT_EQ(GetParam().call(base, out), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(out.untouched());
}

INSTANTIATE_TEST_SUITE_P(
    AdapterCommon, UnservedStatus,
    ::testing::Values(
        UnservedStatusCase{"DfuRequest", [](IAdapterCommon& a, Outputs& o) { return a.DfuRequest(&o.dfu); }},
        UnservedStatusCase{"QueueMidiOutWord",
                           [](IAdapterCommon& a, Outputs&) { return a.QueueMidiOutWord(0x90403C09); }},
        UnservedStatusCase{"GetSettings", [](IAdapterCommon& a, Outputs& o) { return a.GetSettings(&o.settings); }},
        UnservedStatusCase{"ApplySettings", [](IAdapterCommon& a, Outputs& o) { return a.ApplySettings(&o.settings); }},
        UnservedStatusCase{"GetStatus", [](IAdapterCommon& a, Outputs& o) { return a.GetStatus(&o.status); }},
        UnservedStatusCase{"SaveSettings", [](IAdapterCommon& a, Outputs&) { return a.SaveSettings(); }},
        UnservedStatusCase{"MapSharedBuffer",
                           [](IAdapterCommon& a, Outputs& o) { return a.MapSharedBuffer(1, &o.control, nullptr); }},
        UnservedStatusCase{"ExchangeClientPointers",
                           [](IAdapterCommon& a, Outputs& o) { return a.ExchangeClientPointers(1, &o.control); }},
        UnservedStatusCase{"SetChannelBuffer",
                           [](IAdapterCommon& a, Outputs& o) { return a.SetChannelBuffer(2, 0, 0, 0, 1, o.words); }},
        UnservedStatusCase{"SetClientRunState",
                           [](IAdapterCommon& a, Outputs&) { return a.SetClientRunState(2, 3, 3, 1); }},
        UnservedStatusCase{"EnableClientChannels",
                           [](IAdapterCommon& a, Outputs&) { return a.EnableClientChannels(1, 0, 0, 2, 1); }},
        UnservedStatusCase{"RegisterMidiClient",
                           [](IAdapterCommon& a, Outputs& o) { return a.RegisterMidiClient(nullptr, &o.words[0]); }},
        UnservedStatusCase{"OnFileClose", [](IAdapterCommon& a, Outputs&) { return a.OnFileClose(nullptr); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Answers of done or refused, and look-ups, from an adapter with no device.
TEST(AdapterCommon, RefusesWhatNeedsADeviceAndHandsOutNoBuffer) {
    AdapterCommon base(nullptr);
    Outputs out;
    EXPECT_EQ(base.ChangeSampleRate(48000, 0), 0u);
    EXPECT_EQ(base.SetLatencyCode(2, 0), 0u);
    EXPECT_EQ(base.GetDeviceIds(&out.words[0], &out.words[1], &out.words[2]), 0u);
    EXPECT_TRUE(out.untouched()) << "a refused look-up writes no id";
    EXPECT_EQ(base.GetChannelRecord(0, 0, 0), nullptr);
    EXPECT_EQ(base.GetDeviceBuffer(0, 0), nullptr);
    EXPECT_EQ(base.GetClientBuffer(0, 0), nullptr);
    EXPECT_EQ(base.Engine(), nullptr);
}

}  // namespace
}  // namespace adaptertest
