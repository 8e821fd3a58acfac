// The DFU 1.1 numbers and names that the device, the driver and velmo share:
// every state, status and request against the name the class gives its
// number, and the numbers the class does not define.
#include <gtest/gtest.h>

#include <string>

#include "common/usb_protocol.h"

namespace {

struct Named {
    uint32_t number;
    const char* name;
};

// As DFU 1.1 numbers and writes them.
constexpr Named kStates[] = {
    {0, "appIDLE"},          {1, "appDETACH"},   {2, "dfuIDLE"},
    {3, "dfuDNLOAD-SYNC"},   {4, "dfuDNBUSY"},   {5, "dfuDNLOAD-IDLE"},
    {6, "dfuMANIFEST-SYNC"}, {7, "dfuMANIFEST"}, {8, "dfuMANIFEST-WAIT-RESET"},
    {9, "dfuUPLOAD-IDLE"},   {10, "dfuERROR"},
};
constexpr Named kStatuses[] = {
    {0x00, "OK"},         {0x01, "errTARGET"},       {0x02, "errFILE"},     {0x03, "errWRITE"},
    {0x04, "errERASE"},   {0x05, "errCHECK_ERASED"}, {0x06, "errPROG"},     {0x07, "errVERIFY"},
    {0x08, "errADDRESS"}, {0x09, "errNOTDONE"},      {0x0A, "errFIRMWARE"}, {0x0B, "errVENDOR"},
    {0x0C, "errUSBR"},    {0x0D, "errPOR"},          {0x0E, "errUNKNOWN"},  {0x0F, "errSTALLEDPKT"},
};
constexpr Named kRequests[] = {
    {0, "DFU_DETACH"},    {1, "DFU_DNLOAD"},   {2, "DFU_UPLOAD"}, {3, "DFU_GETSTATUS"},
    {4, "DFU_CLRSTATUS"}, {5, "DFU_GETSTATE"}, {6, "DFU_ABORT"},
};

TEST(DfuProtocolNames, EveryNumberTheClassDefinesHasItsName) {
    for (const Named& s : kStates) {
        EXPECT_STREQ(velmo::dfuStateName(s.number), s.name) << "state " << s.number;
        EXPECT_STREQ(velmo::toString(static_cast<velmo::DfuState>(s.number)), s.name);
    }
    for (const Named& s : kStatuses) {
        EXPECT_STREQ(velmo::dfuStatusName(s.number), s.name) << "status " << s.number;
        EXPECT_STREQ(velmo::toString(static_cast<velmo::DfuStatus>(s.number)), s.name);
    }
    for (const Named& r : kRequests) {
        EXPECT_STREQ(velmo::dfuRequestName(r.number), r.name) << "request " << r.number;
        EXPECT_STREQ(velmo::toString(static_cast<velmo::DfuRequest>(r.number)), r.name);
    }
}

TEST(DfuProtocolNames, NumbersTheClassDoesNotDefineHaveNone) {
    for (const uint32_t n : {11u, 255u, 0x100u}) EXPECT_EQ(velmo::dfuStateName(n), nullptr) << n;
    for (const uint32_t n : {0x10u, 0xFFu}) EXPECT_EQ(velmo::dfuStatusName(n), nullptr) << n;
    for (const uint32_t n : {7u, 0xF0u}) EXPECT_EQ(velmo::dfuRequestName(n), nullptr) << n;
    // A byte the device sent that is no state still prints.
    EXPECT_STREQ(velmo::toString(static_cast<velmo::DfuState>(0x42)), "?");
}

// The device's own commands sit above the DFU requests, and the two that go to
// interface 0 are the ones a host can send whatever the update interface is.
TEST(DeviceCommandTargets, OnlyResetCountersAndRebootNormalGoToInterfaceZero) {
    struct Target {
        uint8_t code;
        bool interfaceZero;
    };
    for (const Target& t : {Target{0xF0, true}, Target{0xF1, true}, Target{0xF2, false}, Target{0xF3, false},
                            Target{0xF5, false}, Target{0xF6, false}, Target{0x00, false}, Target{0x03, false}})
        EXPECT_EQ(velmo::commandGoesToInterfaceZero(t.code), t.interfaceZero) << std::hex << int(t.code);
}

}  // namespace
