// The adapter as an object: what QueryInterface answers, how references count
// and when the object goes, aggregation under an outer unknown, finding its
// place in the device stack at Init, and Init under every allocation failure.
#include <gtest/gtest.h>

#include "adapter_bench.h"
#include "driver/adapter/saved_pdo.h"
#include "platform/km/pool.h"

namespace adaptertest {
namespace {

// Pool tags by which the books count two kinds of allocation separately: the first tag covers the
// adapter object itself, the second the buffers that Init takes.
constexpr ULONG kObjectTag = km::tag("PcCr");
constexpr ULONG kBufferTag = km::tag("rGoJ");

// A snapshot of what is allocated at one moment. The defaulted comparison covers all four numbers,
// so two equal snapshots mean that both the totals and the tagged counts are back where they were.
struct Books {
    SIZE_T allocations;
    SIZE_T bytes;
    SIZE_T objects;
    SIZE_T buffers;
    bool operator==(const Books&) const = default;
};

Books books() {
    const km::pool::Books b = km::pool::books();
    return {b.liveAllocations, b.liveBytes, km::pool::liveAllocationsWithTag(kObjectTag),
            km::pool::liveAllocationsWithTag(kBufferTag)};
}

// Lets a failed comparison print the two snapshots in words, which shows whether an object, a
// buffer or something else was left over.
std::ostream& operator<<(std::ostream& os, const Books& b) {
    return os << b.allocations << " allocations (" << b.bytes << " bytes), " << b.objects << " PcCr, " << b.buffers
              << " rGoJ";
}

// QueryInterface ----------------------------------------------------------------

enum class Face { AdapterCommon, PowerManagement, None };

struct QueryCase {
    const char* name;
    IID iid;
    Face face;
};

class QueryInterfaceTest : public ::testing::TestWithParam<QueryCase> {};

// One object answers with two different pointers, so success alone proves little: the test also
// checks which pointer came back. IUnknown must give the same address through each face, since COM
// callers compare that pointer to tell whether two interfaces belong to one object.
TEST_P(QueryInterfaceTest, AnswersWithTheFaceOfTheInterface) {
    Bench bench;
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterCommon(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    IAdapterCommon* adapter = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)), STATUS_SUCCESS);
    IAdapterPowerManagement* power = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    // If both faces had the same address, the comparisons below could not tell a right answer from
    // a wrong one.
    ASSERT_NE(static_cast<PVOID>(adapter), static_cast<PVOID>(power));

    // Starts as neither null nor a valid face, so the first refusal passes only if the call itself
    // writes null.
    PVOID answer = reinterpret_cast<PVOID>(uintptr_t(0xBAD));
    // Asked through each of the object's faces, the answer is the same.
    for (PUNKNOWN through : {unknown, static_cast<PUNKNOWN>(adapter), static_cast<PUNKNOWN>(power)}) {
        const LONG status = through->QueryInterface(GetParam().iid, &answer);
        switch (GetParam().face) {
            case Face::AdapterCommon:
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(answer, static_cast<PVOID>(adapter));
                break;
            case Face::PowerManagement:
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(answer, static_cast<PVOID>(power));
                break;
            case Face::None:
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(answer, nullptr);
                break;
        }
        // A successful answer carries a reference of its own. It is given back in each round, or
        // the final Release on unknown would not reach 0.
        if (NT_SUCCESS(status)) static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(answer))->Release();
    }
    power->Release();
    adapter->Release();
    // Creation's reference goes last. A result of 0 shows that the answers and releases above
    // balanced.
    EXPECT_EQ(unknown->Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, QueryInterfaceTest,
                         ::testing::Values(QueryCase{"Unknown", IID_IUnknown, Face::AdapterCommon},
                                           QueryCase{"AdapterCommon", IID_IAdapterCommon, Face::AdapterCommon},
                                           QueryCase{"PowerManagement", IID_IAdapterPowerManagement,
                                                     Face::PowerManagement},
                                           QueryCase{"RegistryKey", IID_IRegistryKey, Face::None},
                                           QueryCase{"StreamBufferSink", IID_IStreamBufferSink, Face::None},
                                           QueryCase{"Null", GUID_NULL, Face::None}),
                         NameOf());

// References ----------------------------------------------------------------------

TEST(AdapterReferences, EveryAnswerAddsOneAndTheLastReleaseFreesTheObject) {
    Bench bench;
    // Taken after the Bench exists, so the bench's own allocations are in both snapshots and
    // cancel out.
    const Books before = books();
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterCommon(&unknown, GUID_NULL, nullptr, NonPagedPool), STATUS_SUCCESS);
    EXPECT_EQ(books().objects, before.objects + 1);

    // Creation hands out one reference.
    EXPECT_EQ(unknown->AddRef(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);

    IAdapterCommon* adapter = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)), STATUS_SUCCESS);
    PVOID refused = nullptr;
    // The refusal must leave the count alone. It stands at 2 here, so the AddRef that follows
    // returns 3; had the refusal counted, it would return 4.
    EXPECT_EQ(adapter->QueryInterface(IID_IRegistryKey, &refused), STATUS_INVALID_PARAMETER);
    // One for creation, one for the successful answer, none for the refusal.
    EXPECT_EQ(adapter->AddRef(), 3u);
    EXPECT_EQ(adapter->Release(), 2u);

    EXPECT_EQ(adapter->Release(), 1u);
    // One reference is still held, so the object must still be in the books. Freeing it at the
    // previous release would make the next call a use of freed memory.
    EXPECT_EQ(books().objects, before.objects + 1) << "the object is freed only by the last release";
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(books(), before);
}

TEST(AdapterReferences, InitializedAdapterGivesBackEverythingItTook) {
    Bench bench;
    const Books before = books();
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    // Shows that Init really took buffers; without this, the final comparison would also pass for
    // an Init that allocated none.
    EXPECT_GT(books().buffers, before.buffers);
    bench.release();
    EXPECT_EQ(books(), before);
}

// An outer unknown that counts what reaches it.
class OuterUnknown final : public IUnknown {
public:
    // Answers IUnknown with itself and refuses everything else, setting the output to null first.
    // The object lives on the test's stack and its Release never deletes it, so the counts can be
    // read at any point.
    LONG QueryInterface(REFIID iid, PVOID* object) override {
        ++queries;
        *object = nullptr;
        if (iid != IID_IUnknown) return STATUS_INVALID_PARAMETER;
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++references); }
    ULONG Release() override { return ULONG(--references); }

    int queries = 0;
    int references = 1;
};

// Follows two separate counts. The outer one goes from 1 to 2 with the adapter interface and to 3
// with the IUnknown answer, then back to 1 through the two releases. The inner one stays at
// creation's single reference throughout, and releasing it frees the object.
TEST(AdapterAggregation, FacesForwardToTheOuterUnknownWhichTheInnerOneDoesNotCount) {
    Bench bench;
    const Books before = books();
    OuterUnknown outer;
    PUNKNOWN inner = nullptr;
    ASSERT_EQ(NewAdapterCommon(&inner, GUID_NULL, &outer, NonPagedPool), STATUS_SUCCESS);
    EXPECT_EQ(outer.references, 1) << "creation references the inner unknown only";

    IAdapterCommon* adapter = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)), STATUS_SUCCESS);
    EXPECT_EQ(outer.references, 2) << "an interface handed out holds the outer object";

    PVOID answer = nullptr;
    // Asked through a face, the query goes to the outer object, which returns itself. A caller
    // holding an adapter interface therefore sees the aggregate as one object and never meets the
    // inner unknown.
    EXPECT_EQ(adapter->QueryInterface(IID_IUnknown, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, static_cast<PVOID>(&outer));
    // Only the query through the face reached the outer object. The earlier one, made on the inner
    // unknown, was answered by the adapter itself.
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.references, 3);

    // Release on the face also forwards, so this lowers the outer count from 3 to 2 and leaves the
    // inner count unchanged.
    adapter->Release();
    outer.Release();
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(books(), before);
}

// The place in the device stack ------------------------------------------------------

TEST(AdapterInit, FindsItsPlaceAboveTheSavedPhysicalDevice) {
    Bench bench;
    EXPECT_EQ(bench.start(), STATUS_SUCCESS);
    // It talks to the device through the stack: the device was configured.
    EXPECT_TRUE(bench.device().usbState().configured());
}

struct ForeignStackCase {
    const char* name;
    bool savedIsOtherDevice;  // else: nothing saved
};

class AdapterInitForeignStack : public ::testing::TestWithParam<ForeignStackCase> {};

TEST_P(AdapterInitForeignStack, RefusesWithoutTouchingTheDevice) {
    Bench bench;
    DRIVER_OBJECT driver{};
    // The zeroed driver object has a null extension pointer, so it is pointed at the extension
    // stored inside the same object before a device is created for it.
    driver.DriverExtension = &driver.extension;
    PDEVICE_OBJECT other = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
    // Has to come after the Bench is built and before start: it replaces the saved device with
    // which a plain start succeeds, and Init looks for its place in the stack by this global.
    g_SavedPhysicalDeviceObject = GetParam().savedIsOtherDevice ? other : nullptr;
    bench.device().clearTranscript();

    EXPECT_EQ(bench.start(), STATUS_INVALID_PARAMETER);
    // The place in the stack is settled before any request goes out, so a refused Init leaves the
    // device without traffic.
    EXPECT_TRUE(bench.device().transcript().empty());
    bench.release();
    IoDeleteDevice(other);
}

INSTANTIATE_TEST_SUITE_P(Stacks, AdapterInitForeignStack,
                         ::testing::Values(ForeignStackCase{"NothingSaved", false},
                                           ForeignStackCase{"AnotherDevice", true}),
                         NameOf());

// Allocation failures --------------------------------------------------------------------

// Every allocation from creation to the end of Init fails once in turn. Each
// run either fails with STATUS_INSUFFICIENT_RESOURCES or succeeds where the
// failure hit something Init tolerates (the stored settings read, a feature
// write, a retried descriptor read); and each gives back everything once
// released.
TEST(AdapterInit, EveryAllocationFailureIsReportedAndFreed) {
    Bench bench;
    const Books before = books();
    uint64_t failures = 0;
    uint64_t beforeTheDevice = 0;
    uint64_t nth = 1;
    for (;; ++nth) {
        // Bounds the loop, which otherwise ends only when a start finishes without reaching the
        // chosen allocation.
        ASSERT_LT(nth, 1000u) << "Init keeps allocating";
        bench.device().clearTranscript();
        // Armed just before start and switched off with 0 right after it, so that the failure can
        // hit creation and Init but not the release or the bookkeeping that follow.
        km::pool::failAllocation(nth);
        const NTSTATUS status = bench.start();
        const bool fired = km::pool::failureFired();
        km::pool::failAllocation(0);
        // Read before the release, so that only what start sent is taken into account.
        const bool deviceTouched = !bench.device().transcript().empty();
        bench.release();
        EXPECT_EQ(books(), before) << "allocation " << nth;
        // The chosen number lies beyond the last allocation start makes, so nothing failed in this
        // run and it must succeed. Each earlier allocation has had its turn by then.
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // A success in spite of the failure is accepted here without being counted. A run that
        // does fail must name the lack of memory as its cause, not some later effect of it.
        if (!NT_SUCCESS(status)) {
            ++failures;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        }
        // The object, its queues and pools and the USB device object all come
        // before the first request to the device, and none may be missing.
        if (!deviceTouched) {
            ++beforeTheDevice;
            // Stricter than the check above: before the first request no failure is tolerated, so
            // a success here is an error too.
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        }
    }
    // The object, 3 queues of 2 blocks with a buffer each, 3 pools, the USB device.
    EXPECT_GE(beforeTheDevice, 1u + 3 * 2 * 2 + 3 + 1);
    // The failures before the first request are part of both counts, so a strictly larger total
    // means that at least one allocation made after traffic began also stopped Init.
    EXPECT_GT(failures, beforeTheDevice) << "the USB layer's own allocations fail Init too";
}

// Buffer sinks ---------------------------------------------------------------------------

class CountingSink final : public IStreamBufferSink {
public:
    // The sinks are locals of the test and not owned through references, so no interface is handed
    // out and the counts are constants.
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Keeps the number of calls and the latest argument, so a test can tell a missing call from
    // one with the wrong value.
    NTSTATUS ServiceBuffer(ULONG argument) override {
        ++calls;
        lastArgument = argument;
        return STATUS_SUCCESS;
    }

    int calls = 0;
    ULONG lastArgument = 0;
};

// The adapter takes sinks at indexes 0 to 2. Index 3 is the first one outside and must do nothing,
// both when a sink is set there and when it is called.
TEST(AdapterBufferSinks, ReachOnlyTheSinkSetAtAnIndexUntilItIsCleared) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    IAdapterCommon* adapter = bench.adapter();
    CountingSink sinks[3];
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(adapter->SetBufferSink(i, &sinks[i]), 0u);
    CountingSink outside;
    adapter->SetBufferSink(3, &outside);

    {
        // The inner braces give this object a scope that ends after UnlockBuffers, so the whole
        // locked section runs within it.
        km::AtDispatchLevel dispatch;
        adapter->LockBuffers();
        // Only the sink at index 1 may be reached, and the 7 must arrive as its argument. Three
        // separate sinks make a call that lands on a neighbour visible.
        adapter->CallBufferSink(1, 7);
        adapter->CallBufferSink(3, 7);
        adapter->UnlockBuffers();
    }
    EXPECT_EQ(sinks[0].calls, 0);
    EXPECT_EQ(sinks[1].calls, 1);
    EXPECT_EQ(sinks[1].lastArgument, 7u);
    EXPECT_EQ(sinks[2].calls, 0);
    EXPECT_EQ(outside.calls, 0);

    // Setting null empties the index. The call that follows must then do nothing, so the count
    // stays at the 1 from the locked section.
    adapter->SetBufferSink(1, nullptr);
    adapter->CallBufferSink(1, 8);
    EXPECT_EQ(sinks[1].calls, 1) << "a cleared sink is not called again";
}

}  // namespace
}  // namespace adaptertest
