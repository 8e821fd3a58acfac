// A driver's buffer shown to a user-mode process: memory descriptor lists,
// user mappings in the requesting process, and references to a process's
// event through its handle.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/km/mdl.h"
#include "platform/km/object.h"
#include "platform/km/pool.h"
#include "platform/km/process.h"
#include "platform/win/windows.h"

namespace velmo::testing {
namespace {

// Describes pool blocks with memory descriptor lists, maps them for user mode and checks that both
// addresses reach the same bytes, then checks which process the mappings and handle lookups go to.
// A mapping is made by allocating, describing, building and mapping, and is undone in reverse.
// Tests find leaks by comparing process-wide counts of views, pool blocks, objects and file
// descriptors before and after. The failure switch is also process-wide, and with no fixture here
// to reset it, tests that arm it disarm it themselves. The last tests confirm that misuse ends the
// process.
constexpr ULONG kBufferTag = km::tag("rGoJ");
// The block IoAllocateMdl takes for itself is counted under this tag, so a leaked descriptor can
// be told from a leaked buffer.
constexpr ULONG kMdlTag = km::tag("Mdl ");
// With 4096-byte pages this is 64 whole pages plus 128 bytes, so the last page is only partly
// used.
constexpr ULONG kSharedPoolBytes = 262272;

// A pool block described, built and mapped into this process as the driver does it.
struct UserMapping {
    // A length of 0 means the rest of the block after offset. For example, (3 * PAGE_SIZE, 5000,
    // 300) describes bytes 5000 to 5299 of the block.
    explicit UserMapping(ULONG bytes, ULONG offset = 0, ULONG length = 0) {
        pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kBufferTag));
        mdl = IoAllocateMdl(pool + offset, length ? length : bytes - offset, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // Stays null when the mapping is refused, so tests assert on user before they touch it.
        user = static_cast<PUCHAR>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority));
    }
    // The order matters: freeing an MDL that is still mapped stops the process, and the pool block
    // has to outlast both the view and the descriptor that refer to it.
    ~UserMapping() {
        if (user) MmUnmapLockedPages(user, mdl);
        if (mdl) IoFreeMdl(mdl);
        if (pool) ExFreePoolWithTag(pool, kBufferTag);
    }
    // A copy would unmap and free the same view, MDL and block a second time.
    UserMapping(const UserMapping&) = delete;
    UserMapping& operator=(const UserMapping&) = delete;

    PUCHAR pool = nullptr;
    PMDL mdl = nullptr;
    PUCHAR user = nullptr;
};

TEST(UserMapping, ShowsThePoolAtAnotherAddressBothWays) {
    const size_t viewsBefore = km::liveViews();
    UserMapping mapping(kSharedPoolBytes);
    ASSERT_NE(mapping.user, nullptr);
    EXPECT_NE(mapping.user, mapping.pool) << "the user view is a mapping of its own";
    EXPECT_EQ(km::liveViews(), viewsBefore + 1);
    EXPECT_EQ(MmGetMdlByteCount(mapping.mdl), kSharedPoolBytes);
    // Covers the first byte, both sides of the first page boundary, an offset well inside and the
    // last byte, so a view that is too short or has misplaced pages is noticed.
    for (const ULONG at : {0u, 4095u, 4096u, 131072u, kSharedPoolBytes - 1}) {
        SCOPED_TRACE(at);
        // This pattern and the one for the user write differ at every offset, so each write
        // changes the byte and a stale value cannot pass. At 4095 they give 250 and 255.
        mapping.pool[at] = UCHAR(at * 7 + 1);
        EXPECT_EQ(mapping.user[at], UCHAR(at * 7 + 1)) << "kernel write seen in user mode";
        mapping.user[at] = UCHAR(at * 3 + 2);
        EXPECT_EQ(mapping.pool[at], UCHAR(at * 3 + 2)) << "user write seen by the kernel";
    }
}

TEST(UserMapping, OfARangeKeepsItsOffsetWithinThePage) {
    UserMapping mapping(3 * PAGE_SIZE, 5000, 300);
    ASSERT_NE(mapping.user, nullptr);
    // With 4096-byte pages, 5000 lies 904 bytes into the second page, and the user address must
    // lie 904 bytes into its page too.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mapping.user) % PAGE_SIZE, 5000u % PAGE_SIZE);
    // 299 is the last of the 300 bytes described, so the far end of the range is reachable through
    // the view.
    mapping.pool[5000 + 299] = 0x5A;
    EXPECT_EQ(mapping.user[299], 0x5A);
}

TEST(UserMapping, UndoneLeavesNoViewNoMdlAndTheBooksAsBefore) {
    const SIZE_T buffers = km::pool::liveAllocationsWithTag(kBufferTag);
    const SIZE_T mdls = km::pool::liveAllocationsWithTag(kMdlTag);
    const size_t views = km::liveViews();
    {
        UserMapping mapping(kSharedPoolBytes);
        ASSERT_NE(mapping.user, nullptr);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kBufferTag), buffers + 1);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kMdlTag), mdls + 1);
    }
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kBufferTag), buffers);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kMdlTag), mdls);
    EXPECT_EQ(km::liveViews(), views);
}

TEST(UserMapping, IsRefusedForMemoryWithoutPagesOfItsOwn) {
    struct Case {
        const char* what;
        POOL_TYPE type;
        SIZE_T bytes;
    };
    // The paged block is two pages long, so its size cannot be why it is refused; only its pool
    // type sets it apart from blocks that map.
    const Case kCases[] = {
        {"a block smaller than a page", NonPagedPool, 100},
        {"paged pool", PagedPool, 2 * PAGE_SIZE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(c.type, c.bytes, kBufferTag));
        ASSERT_NE(block, nullptr);
        PMDL mdl = IoAllocateMdl(block, ULONG(c.bytes), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // A refusal is reported by a null result and leaves nothing to unmap, so the MDL can be
        // freed directly afterwards.
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority),
                  nullptr);
        // The kernel's own view needs no second mapping.
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmNonCached, nullptr, FALSE, NormalPagePriority),
                  block);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, kBufferTag);
    }
}

TEST(UserMapping, ARangeReachingPastItsBlockIsRefused) {
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kBufferTag));
    // Starts at the second page and asks for one byte more than is left. Describing and building
    // the range still succeed; it is the mapping that refuses it.
    PMDL mdl = IoAllocateMdl(block + PAGE_SIZE, PAGE_SIZE + 1, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority), nullptr);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, kBufferTag);
}

TEST(UserMapping, OneAtATimePerMdl) {
    UserMapping mapping(kSharedPoolBytes);
    ASSERT_NE(mapping.user, nullptr);
    // The refused second call must leave the first view in place, since that view is unmapped just
    // below.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mapping.mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority),
              nullptr);
    MmUnmapLockedPages(mapping.user, mapping.mdl);
    // The new address has to go into mapping.user, because the destructor unmaps whatever that
    // field holds.
    mapping.user = static_cast<PUCHAR>(
        MmMapLockedPagesSpecifyCache(mapping.mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority));
    EXPECT_NE(mapping.user, nullptr) << "mapped again once the first was undone";
}

TEST(PoolBooks, HoldForBlocksOnPagesOfTheirOwn) {
    // The sizes lie on both sides of a page, where a block may start to get pages of its own, and
    // the books must read the same either way.
    for (const SIZE_T bytes :
         {SIZE_T(PAGE_SIZE - 1), SIZE_T(PAGE_SIZE), SIZE_T(PAGE_SIZE + 1), SIZE_T(kSharedPoolBytes)}) {
        SCOPED_TRACE(bytes);
        const km::pool::Books before = km::pool::books();
        const SIZE_T tagged = km::pool::liveAllocationsWithTag(kBufferTag);
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kBufferTag));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, bytes);  // every byte asked for is there
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        // Counts the size asked for with no rounding up to pages: PAGE_SIZE + 1 adds 4097 bytes,
        // not 8192.
        EXPECT_EQ(km::pool::books().liveBytes, before.liveBytes + bytes);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kBufferTag), tagged + 1);
        ExFreePoolWithTag(block, kBufferTag);
        EXPECT_EQ(km::pool::books().liveBytes, before.liveBytes);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kBufferTag), tagged);
    }
}

// Counts the entries of Linux's /proc/self/fd. The iterator's own descriptor is open during each
// count, so it cancels out when two results are compared.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(PoolBooks, FreedBlocksHoldNoDescriptor) {
    const size_t before = openDescriptors();
    std::vector<PVOID> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, kSharedPoolBytes, kBufferTag));
    EXPECT_GE(openDescriptors(), before + 8) << "each live block has its pages' file";
    for (PVOID block : blocks) ExFreePoolWithTag(block, kBufferTag);
    EXPECT_EQ(openDescriptors(), before) << "freed blocks wait in quarantine without theirs";
}

// Blocks large enough to have their own pages must pass through the same switch as small ones, or
// tests of failure paths would miss them.
TEST(PoolBooks, TheFailureSwitchFailsLargeBlocksToo) {
    km::pool::failAllocation(1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, kSharedPoolBytes, kBufferTag), nullptr);
    EXPECT_TRUE(km::pool::failureFired());
    EXPECT_EQ(km::pool::failedTag(), kBufferTag);
    km::pool::failAllocation(0);
}

TEST(Mdl, AllocationFailureGivesNoMdl) {
    UCHAR buffer[64];
    // The descriptor itself comes from the pool, so the first allocation after arming is the one
    // inside IoAllocateMdl.
    km::pool::failAllocation(1);
    EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr), nullptr);
    // Disarmed before the next call, so the null there can only come from the zero length.
    km::pool::failAllocation(0);
    EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr) << "nothing to describe";
}

// A process that records what the kernel asks of it, standing in for a
// client process of the host.
class RecordingProcess final : public km::Process {
public:
    // Passes the request on to the real process, so the caller gets a working view while the count
    // shows who was asked.
    void* mapView(int memoryFile, SIZE_T fileOffset, SIZE_T bytes) override {
        ++maps;
        return km::thisProcess().mapView(memoryFile, fileOffset, bytes);
    }
    void unmapView(void* address, SIZE_T bytes) override {
        ++unmaps;
        km::thisProcess().unmapView(address, bytes);
    }
    // Refuses every handle, so a lookup that succeeds would show that some other process was
    // asked.
    NTSTATUS referenceObjectByHandle(HANDLE, PVOID*) override {
        ++references;
        return STATUS_INVALID_HANDLE;
    }
    int maps = 0;
    int unmaps = 0;
    int references = 0;
};

TEST(RequestingProcess, IsTheAttachedOneAndTheMappingIsUndoneInIt) {
    // Declared first so that it outlives the mapping, whose unmapping still calls into it after
    // the attachment has ended.
    RecordingProcess client;
    auto* pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kSharedPoolBytes, kBufferTag));
    PMDL mdl = IoAllocateMdl(pool, kSharedPoolBytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PVOID user = nullptr;
    // A valid handle in this process, so its refusal below shows that the lookup went to the
    // attached client.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    {
        // The attachment lasts as long as this object; leaving the scope makes thisProcess()
        // current again.
        const km::AttachedProcess attach(client);
        EXPECT_EQ(km::currentProcess(), &client);
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_INVALID_HANDLE)
            << "this process's handle is no handle of the client";
    }
    EXPECT_EQ(km::currentProcess(), &km::thisProcess());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(client.maps, 1);
    EXPECT_EQ(client.references, 1);
    MmUnmapLockedPages(user, mdl);  // the closing thread is attached to no one
    // The unmapping reached the client although no one was attached, so the process has to be
    // remembered from the time of mapping.
    EXPECT_EQ(client.unmaps, 1);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, kBufferTag);
    CloseHandle(event);
}

TEST(EventReference, IsTheObjectTheClientWaitsOn) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    DWORD waited = WAIT_FAILED;
    std::thread client([&] { waited = WaitForSingleObject(event, INFINITE); });
    // It does not matter whether the thread is waiting yet: an auto-reset event stays signalled
    // until one wait consumes it.
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    client.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    ObDereferenceObject(object);
    CloseHandle(event);
}

TEST(EventReference, OutlivesTheClientsHandle) {
    const size_t objects = km::ob::liveObjects();
    // Manual reset, so the event stays signalled once set and its state can be read back as 1.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    // One reference belongs to the handle and one to the lookup. Closing the handle leaves 1, and
    // the final dereference returns 0 and ends the object.
    EXPECT_EQ(km::ob::referenceCount(object), 2);
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_EQ(km::ob::referenceCount(object), 1);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);  // still a live event
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
    EXPECT_EQ(ObDereferenceObject(object), 0);
    EXPECT_EQ(km::ob::liveObjects(), objects);
}

DWORD WINAPI returnAtOnce(LPVOID) { return 0; }

TEST(EventReference, IsRefusedForWhatIsNoEventOfTheProcess) {
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    HANDLE thread = CreateThread(nullptr, 0, returnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    struct Case {
        const char* what;
        HANDLE handle;
        NTSTATUS want;
    };
    const Case kCases[] = {
        {"a closed event handle", closed, STATUS_INVALID_HANDLE},
        {"a thread handle", thread, STATUS_OBJECT_TYPE_MISMATCH},
        {"no handle", nullptr, STATUS_INVALID_HANDLE},
        {"a value never handed out", reinterpret_cast<HANDLE>(uintptr_t(0x7FFF0000)), STATUS_INVALID_HANDLE},
        {"a root registry key", reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE), STATUS_INVALID_HANDLE},
    };
    // Taken after the thread is created, so its object is already part of the baseline.
    const size_t objects = km::ob::liveObjects();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Starts non-null to prove that a refused lookup writes null to the output and does not
        // merely leave it alone.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, 0, *ExEventObjectType, UserMode, &object, nullptr), c.want);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(km::ob::liveObjects(), objects) << "a refused reference holds nothing";
    }
    // Without a type, any object of the process will do.
    PVOID any = nullptr;
    // The same thread handle that was a type mismatch above is accepted here, as a null type turns
    // the type check off.
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, nullptr, UserMode, &any, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(km::ob::typeOf(any), *PsThreadType);
    ObDereferenceObject(any);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

class SharedMemoryMisuse : public ::testing::Test {
protected:
    // In this style googletest starts the test binary afresh for the child instead of running on
    // from a bare fork, which matters when other threads may exist.
    SharedMemoryMisuse() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SharedMemoryMisuse, StopsTheProcessNamingTheCall) {
    // The statement runs in a child process whose error output must match the pattern, so what it
    // leaves allocated does not disturb the counts in this one.
    EXPECT_DEATH(
        {
            UserMapping mapping(kSharedPoolBytes);
            IoFreeMdl(mapping.mdl);
        },
        "IoFreeMdl.*mapped into a process");
    // The address lies inside the view but one page past its start; only the exact address
    // returned by the mapping call is accepted.
    EXPECT_DEATH(
        {
            UserMapping mapping(kSharedPoolBytes);
            MmUnmapLockedPages(mapping.user + PAGE_SIZE, mapping.mdl);
        },
        "MmUnmapLockedPages.*not where the MDL is mapped");
    // Leaves out MmBuildMdlForNonPagedPool, the step that has to come between allocating an MDL
    // and mapping it.
    EXPECT_DEATH(
        {
            UCHAR buffer[64];
            PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
        },
        "MmMapLockedPagesSpecifyCache.*no locked pages");
    // Points at the middle of a zeroed array, so up to 64 bytes on either side can be inspected
    // without leaving it.
    EXPECT_DEATH(
        {
            alignas(16) UCHAR notAnObject[128] = {};
            ObDereferenceObject(notAnObject + 64);
        },
        "ObDereferenceObject.*not an object");
}

}  // namespace
}  // namespace velmo::testing
