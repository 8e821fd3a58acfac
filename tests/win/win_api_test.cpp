// The user-mode services below the device calls: handles and their kinds,
// string comparison, local memory, the last error and what a status becomes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/win/inspect.h"
#include "platform/win/windows.h"
#include "tests/support/fake_kernel_link.h"

namespace velmo::testing {
namespace {

// A named object, because SetupDiGetClassDevsA takes the category by address.
constexpr GUID kTopology = KSCATEGORY_TOPOLOGY;

// A link with a single interface. It only takes effect once a test puts it in place with a
// LinkScope.
FakeKernelLink oneDevice() {
    FakeKernelLink link;
    link.interfaces = {{kTopology, "\\\\?\\dev#0\\Topology", "USB\\DEVICE\\0000", "VELMODRV"}};
    return link;
}

// Opens the link's first interface by its symbolic link, so the list must not be empty. The caller
// has to close the handle; the tests count what is left open.
HANDLE openFirst(FakeKernelLink& link) {
    return CreateFileA(link.interfaces[0].symbolicLink.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(CompareString, OrdersAndFoldsAsciiCase) {
    struct Case {
        const char* a;
        // -1 means up to the terminator; any other count limits how many characters are compared.
        int countA;
        const char* b;
        int countB;
        DWORD flags;
        int want;
    };
    // Without the flag bytes decide, so 'V' (0x56) sorts before 'v' (0x76). A string that is a
    // prefix of the other sorts first. With a count of 8, "VELMODRVxyz" is compared as "VELMODRV"
    // and is equal; with a count of 0 it equals the empty string. 0xC4 and 0xE4 are not ASCII
    // letters, so they are not folded together.
    constexpr Case kCases[] = {
        {"VELMODRV", -1, "velmodrv", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {"VelmoDrv", -1, "vELMOdRV", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {"VELMODRV", -1, "velmodrv", -1, 0, CSTR_LESS_THAN},
        {"VELMODRV", -1, "VELMODRV", -1, 0, CSTR_EQUAL},
        {"VELMODRV", -1, "VELMODRW", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {"velmodrv2", -1, "VELMODRV", -1, NORM_IGNORECASE, CSTR_GREATER_THAN},
        {"VELMO", -1, "VELMODRV", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {"VELMODRVxyz", 8, "velmodrv", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {"VELMODRV", 0, "", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {"", -1, "", -1, 0, CSTR_EQUAL},
        // Letters fold to lower case: '[', between 'Z' and 'a', sorts before them.
        {"[", -1, "A", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {"[", -1, "A", -1, 0, CSTR_GREATER_THAN},
        {"\xC4", -1, "\xE4", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareStringA(1033, c.flags, c.a, c.countA, c.b, c.countB), c.want);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    }
}

TEST(CompareString, RefusesWhatItCannotCompare) {
    struct Case {
        const char* what;
        const char* a;
        int countA;
        DWORD flags;
        DWORD error;
    };
    // Each row spoils one argument and leaves the rest valid, so the error can be traced to that
    // argument.
    const Case kCases[] = {
        {"null string", nullptr, -1, NORM_IGNORECASE, ERROR_INVALID_PARAMETER},
        {"negative count", "abc", -2, NORM_IGNORECASE, ERROR_INVALID_PARAMETER},
        {"unknown flag", "abc", -1, NORM_IGNORECASE | 0x00100000, ERROR_INVALID_FLAGS},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // 0 is kept for failure; the three orderings are all nonzero, so a caller can tell "less"
        // from "could not compare".
        EXPECT_EQ(CompareStringA(1033, c.flags, c.a, c.countA, "abc", -1), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(Handles, EachCallTakesOnlyItsOwnKind) {
    FakeKernelLink link = oneDevice();
    LinkScope scope(link);
    // The table names kinds and not handles, because a handle is used up by a successful close and
    // each pass needs a fresh one.
    enum Kind { File, Set, Null, Invalid, MadeUp };
    struct Case {
        const char* what;
        Kind kind;
        BOOL closeResult;
        BOOL destroyResult;
    };
    constexpr Case kCases[] = {
        {"device file", File, TRUE, FALSE}, {"device info set", Set, FALSE, TRUE},
        {"null", Null, FALSE, FALSE},       {"INVALID_HANDLE_VALUE", Invalid, FALSE, FALSE},
        {"made up", MadeUp, FALSE, FALSE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Every kind is given to both closing calls, each time with a new handle. A device file,
        // for example, is closed by CloseHandle in the first pass and refused by
        // SetupDiDestroyDeviceInfoList in the second.
        for (bool closeFirst : {true, false}) {
            HANDLE handle = nullptr;
            switch (c.kind) {
                case File: handle = openFirst(link); break;
                case Set: handle = SetupDiGetClassDevsA(&kTopology, nullptr, nullptr, DIGCF_DEVICEINTERFACE); break;
                case Null: handle = nullptr; break;
                case Invalid: handle = INVALID_HANDLE_VALUE; break;
                case MadeUp: handle = reinterpret_cast<HANDLE>(uintptr_t(0x7654320)); break;
            }
            const BOOL first = closeFirst ? CloseHandle(handle) : SetupDiDestroyDeviceInfoList(handle);
            EXPECT_EQ(first, closeFirst ? c.closeResult : c.destroyResult);
            if (!first) {
                EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            }
            // A handle the wrong call refused is still open for the right one.
            if (!first && c.kind == File) {
                EXPECT_TRUE(CloseHandle(handle));
            }
            if (!first && c.kind == Set) {
                EXPECT_TRUE(SetupDiDestroyDeviceInfoList(handle));
            }
        }
    }
    // Both sides are checked: no handle left in the user-mode table, and no open file left at the
    // link.
    EXPECT_EQ(win::openHandleCount(), 0u);
    EXPECT_TRUE(link.open.empty());
}

TEST(Handles, AreNeverZeroOrInvalidAndNeverComeBack) {
    FakeKernelLink link = oneDevice();
    LinkScope scope(link);
    HANDLE first = openFirst(link);
    HANDLE second = openFirst(link);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // The value a failed open returns is INVALID_HANDLE_VALUE and not null, so null needs a check
    // of its own.
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    // The second handle stays open while the first is closed, so the third open happens with a
    // freed entry that it could have been tempted to reuse.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(CloseHandle(first)) << "a closed handle stays closed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE third = openFirst(link);
    EXPECT_NE(third, first) << "a new open must not revive a stale handle";
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(third));
    // Four closes were called but only three succeeded. The count of 3 shows that the refused one
    // never reached the link.
    EXPECT_EQ(link.closes.size(), 3u);
}

TEST(DeviceFiles, OpenControlAndClose) {
    FakeKernelLink link = oneDevice();
    LinkScope scope(link);
    EXPECT_EQ(CreateFileA("\\\\?\\dev#9\\Topology", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE file = openFirst(link);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Six bytes are offered for a buffer of four. Four are copied, so returned is 4 and the last
    // byte of out is 4; the 99 set before makes sure the count was written by the call.
    link.controlOutput = {1, 2, 3, 4, 5, 6};
    uint8_t in[24] = {};
    uint8_t out[4] = {};
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_KS_PROPERTY, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(out[3], 4);

    struct Failure {
        const char* what;
        NTSTATUS status;
        DWORD error;
    };
    // The partial row matters most to callers: STATUS_BUFFER_OVERFLOW is a warning and not an
    // error status, yet the call still returns FALSE, with ERROR_MORE_DATA.
    constexpr Failure kFailures[] = {
        {"unserved", STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {"refused", STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"gone", STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {"partial", STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    };
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.what);
        link.controlStatus = f.status;
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, in, sizeof in, out, sizeof out, &returned, nullptr));
        EXPECT_EQ(GetLastError(), f.error);
    }

    // Back to success, so that the failures below can only come from the checks on the arguments
    // and the handle.
    link.controlStatus = STATUS_SUCCESS;
    // Just a pointer that is not null. Overlapped requests are refused, so what it points to does
    // not matter.
    OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(in);
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, in, sizeof in, out, sizeof out, &returned, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Without an overlapped structure the caller must supply a place for the returned count.
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, in, sizeof in, out, sizeof out, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A length of 24 with no buffer behind it is refused.
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, nullptr, 24, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(LocalMemory, FixedBlocksZeroedOnRequestAndFreedOnce) {
    // Compared with a starting count and not with 0, as other code in the process may hold blocks
    // of its own.
    const size_t before = win::localBlockCount();
    auto* zeroed = static_cast<uint8_t*>(LocalAlloc(LMEM_ZEROINIT, 64));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << "byte " << i;
    HLOCAL empty = LocalAlloc(LPTR, 0);
    EXPECT_NE(empty, nullptr) << "a block of no bytes is still a block";
    EXPECT_EQ(win::localBlockCount(), before + 2);

    // Only fixed blocks are served, so the result of LocalAlloc can be used as a pointer directly,
    // as is done with zeroed above.
    EXPECT_EQ(LocalAlloc(0x0002 /* moveable */, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // LocalFree returns null on success and the block it was given on failure, so a returned
    // pointer means refused.
    EXPECT_EQ(LocalFree(zeroed), nullptr);
    EXPECT_EQ(LocalFree(zeroed), zeroed) << "a second free is refused";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int notLocal = 0;
    // An address that LocalAlloc never gave out is handed back and not freed. Freeing null, on the
    // other hand, succeeds.
    EXPECT_EQ(LocalFree(&notLocal), &notLocal);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(LocalFree(empty), nullptr);
    EXPECT_EQ(win::localBlockCount(), before);
}

TEST(LastError, BelongsToTheCallingThread) {
    // Set before the thread starts, so a last error shared by the process would show up in
    // seenThere.
    SetLastError(ERROR_GEN_FAILURE);
    DWORD seenThere = 0;
    std::thread other([&] {
        seenThere = GetLastError();
        SetLastError(ERROR_NO_MORE_ITEMS);
    });
    // The join makes the plain seenThere readable here, and makes sure the other thread's
    // SetLastError has already happened when this thread checks its own value.
    other.join();
    EXPECT_EQ(seenThere, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST(ErrorForStatus, MapsWhatRequestsReturn) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    // Several statuses share an error: a missing name and a missing device both become
    // ERROR_FILE_NOT_FOUND, so the status cannot be recovered from the error.
    constexpr Case kCases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {NTSTATUS(0xC00000FFu), ERROR_GEN_FAILURE},  // not in the table: a plain failure
    };
    for (const Case& c : kCases) EXPECT_EQ(win::errorForStatus(c.status), c.error) << km::statusName(c.status);
}

}  // namespace
}  // namespace velmo::testing
