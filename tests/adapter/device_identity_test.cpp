// What the adapter reports about the device it drives: ids, MIDI pipes, the
// firmware-update-only face, the system version, and the start of a device
// that is not the supported one.
#include <gtest/gtest.h>

#include "adapter_bench.h"
#include "device/variants.h"
#include "platform/km/rtl.h"

namespace adaptertest {
namespace {

struct IdentityCase {
    const char* name;
    const char* variant;
    ULONG vendor;
    ULONG product;
    ULONG release;
    ULONG hasMidi;
    ULONG dfuOnly;
};

// Each row starts a simulated device of its own, and the values expected from the adapter must
// match the row, so a constant in the adapter could not satisfy them all.
class DeviceIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(DeviceIdentity, IsReportedFromTheDescriptors) {
    Bench bench(*device::variantByName(GetParam().variant));
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    ULONG vendor = 0, product = 0, release = 0;
    // Unlike the calls that return an NTSTATUS, this one answers 1 for done and 0 for refused. The
    // zeros set above differ from each expected id, so an output left unwritten would show.
    EXPECT_EQ(bench.adapter()->GetDeviceIds(&vendor, &product, &release), 1u);
    EXPECT_EQ(vendor, GetParam().vendor);
    EXPECT_EQ(product, GetParam().product);
    EXPECT_EQ(release, GetParam().release);
    EXPECT_EQ(bench.adapter()->HasMidi(), GetParam().hasMidi);
    EXPECT_EQ(bench.adapter()->IsDfuOnly(), GetParam().dfuOnly);
}

INSTANTIATE_TEST_SUITE_P(Variants, DeviceIdentity,
                         ::testing::Values(IdentityCase{"Default", "default", 0x3F17, 0x0A01, 0x0104, 1, 0},
                                           IdentityCase{"NoMidi", "no-midi", 0x3F17, 0x0A01, 0x0104, 0, 0},
                                           IdentityCase{"DfuOnly", "dfu-only", 0x3F17, 0x0A01, 0x0100, 0, 1}),
                         NameOf());

TEST(DeviceReports, AMissingOutputGetsNothingWritten) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    // The two valid outputs start at 7, which is no id of this device. If the call wrote the
    // vendor before noticing the null product pointer, vendor would no longer be 7.
    ULONG vendor = 7, release = 7;
    EXPECT_EQ(bench.adapter()->GetDeviceIds(&vendor, nullptr, &release), 0u);
    EXPECT_EQ(vendor, 7u);
    EXPECT_EQ(release, 7u);
}

TEST(DeviceReports, AForeignDeviceFailsInitWithTheUsbLayersStatus) {
    Bench bench(*device::variantByName("foreign-ids"));
    EXPECT_EQ(bench.start(), STATUS_UNSUCCESSFUL);
}

TEST(DeviceReports, TheSystemVersionIsTakenAtInit) {
    for (const auto& [version, vista] : {std::pair{NTDDI_VISTA, 1u}, std::pair{0x05010000u, 0u}}) {
        // The version has to be set before start, because Init is what reads it; hence a fresh
        // Bench in each round. The second value lies below NTDDI_VISTA (0x06000000), so it must
        // give 0.
        km::setSystemVersion(version);
        Bench bench;
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        EXPECT_EQ(bench.adapter()->IsVistaOrLater(), vista) << std::hex << version;
    }
    // The setting outlives the Bench, so it is put back for the tests that run afterwards.
    km::setSystemVersion(NTDDI_WIN7);
}

}  // namespace
}  // namespace adaptertest
