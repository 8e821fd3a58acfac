// The kernel's calls into a client process over its connection, with both
// ends in this process: the test is the host (a RemoteProcess, a
// ClientCallScope), a thread is the client, answering inside its device
// control's exchange. A socket pair stands for the connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ipc/client_process.h"
#include "platform/ipc/host_connection.h"
#include "platform/km/object.h"
#include "platform/win/thread_priority.h"
#include "platform/win/windows.h"

namespace ipc {
namespace {

constexpr int kTimeoutMs = 20000;  // generous: a loaded machine may be slow to run the client

class KernelCalls : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        host_.reset(pair[0]);
        client_->socket.reset(pair[1]);
    }

    // The client sends a device control and answers calls until its reply;
    // meanwhile `hostSide` runs in the scope of that request. The client's status.
    NTSTATUS duringARequest(const std::function<void(ClientCallScope&)>& hostSide) {
        return duringARequestOf(process_, hostSide);
    }
    // The kernel's object for the client's event, looked up as a device
    // control does; null if the lookup failed.
    PVOID referenceDuringARequest(HANDLE event) {
        PVOID object = nullptr;
        EXPECT_EQ(duringARequest([&](ClientCallScope&) {
                      EXPECT_EQ(process_.referenceObjectByHandle(event, &object), STATUS_SUCCESS);
                  }),
                  STATUS_SUCCESS);
        return object;
    }
    NTSTATUS duringARequestOf(RemoteProcess& process, const std::function<void(ClientCallScope&)>& hostSide) {
        NTSTATUS clientStatus = STATUS_UNSUCCESSFUL;
        std::thread client([&] {
            Message reply;
            const std::vector<uint8_t> none;
            clientStatus = exchangeAnswering(*client_, MessageType::DeviceControl, encodeDeviceControl(1, none, none),
                                             reply, kTimeoutMs);
        });
        Message request;
        EXPECT_EQ(receiveMessage(host_.get(), request, {kTimeoutMs, kTimeoutMs, -1}), Receive::Ok);
        {
            ClientCallScope scope(process, host_.get(), kTimeoutMs);
            EXPECT_EQ(km::currentProcess(), &process);
            hostSide(scope);
        }
        EXPECT_EQ(km::currentProcess(), &km::thisProcess());
        sendMessage(host_.get(), MessageType::DeviceControlReply, request.header.requestId,
                    encodeDeviceControlReply(STATUS_SUCCESS, 0, {}), kTimeoutMs);
        client.join();
        return clientStatus;
    }

    static int memoryFile(uint8_t fill) {
        const int file = ::memfd_create("kernel-calls", MFD_CLOEXEC);
        EXPECT_GE(file, 0);
        EXPECT_EQ(::ftruncate(file, 2 * 4096), 0);
        std::vector<uint8_t> bytes(2 * 4096, fill);
        EXPECT_EQ(::pwrite(file, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return file;
    }

    RemoteProcess process_{::getpid()};
    Fd host_;
    std::unique_ptr<HostConnection> client_ = std::make_unique<HostConnection>();
};

TEST_F(KernelCalls, AViewIsMadeByTheClientAndUndoneByItWithinARequest) {
    Fd file(memoryFile(0x5C));
    const size_t heldBefore = hostViewsHeld();
    void* view = nullptr;
    EXPECT_EQ(duringARequest([&](ClientCallScope& scope) {
                  view = process_.mapView(file.get(), 4096, 4096);
                  ASSERT_NE(view, nullptr);
                  // The client's address, over the file's pages.
                  EXPECT_EQ(static_cast<uint8_t*>(view)[4095], 0x5C);
                  EXPECT_EQ(process_.views(), 1u);
                  EXPECT_EQ(client_->views.count(), 1u);
                  process_.unmapView(view, 4096);
                  EXPECT_FALSE(scope.broken());
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(process_.views(), 0u);
    EXPECT_EQ(client_->views.count(), 0u);
    EXPECT_EQ(hostViewsHeld(), heldBefore);
}

// A view that ends outside the client's requests (a close, a removal) is
// only forgotten by the host; the client's goes with the connection.
TEST_F(KernelCalls, AViewEndedOutsideARequestGoesWithTheConnection) {
    Fd file(memoryFile(0x11));
    const size_t heldBefore = hostViewsHeld();
    void* view = nullptr;
    EXPECT_EQ(duringARequest([&](ClientCallScope&) { view = process_.mapView(file.get(), 0, 8192); }), STATUS_SUCCESS);
    ASSERT_NE(view, nullptr);
    process_.unmapView(view, 8192);
    EXPECT_EQ(process_.views(), 0u);
    EXPECT_EQ(client_->views.count(), 1u);
    client_.reset();
    EXPECT_EQ(hostViewsHeld(), heldBefore);
}

// A device removed before the client's file could be closed leaves the
// driver a view to undo after the client and its connections are gone.
TEST_F(KernelCalls, AProcessLetGoWhileTheKernelHoldsAViewLivesUntilTheViewEnds) {
    Fd file(memoryFile(0x22));
    auto owned = std::make_shared<RemoteProcess>(::getpid());
    const std::weak_ptr<RemoteProcess> alive = owned;
    void* view = nullptr;
    EXPECT_EQ(duringARequestOf(*owned, [&](ClientCallScope&) { view = owned->mapView(file.get(), 0, 4096); }),
              STATUS_SUCCESS);
    ASSERT_NE(view, nullptr);
    km::Process* heldByTheMdl = owned.get();
    owned.reset();
    EXPECT_FALSE(alive.expired()) << "the kernel's view keeps the process";
    heldByTheMdl->unmapView(view, 4096);
    EXPECT_TRUE(alive.expired()) << "the last view let it go";
}

TEST_F(KernelCalls, WithoutARequestOfTheProcessNothingIsAsked) {
    Fd file(memoryFile(0));
    EXPECT_EQ(process_.mapView(file.get(), 0, 4096), nullptr);
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(process_.referenceObjectByHandle(reinterpret_cast<HANDLE>(8), &object), STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    // Another process's request does not carry this one's calls.
    RemoteProcess other(::getpid() + 1);
    EXPECT_EQ(duringARequest([&](ClientCallScope&) { EXPECT_EQ(other.mapView(file.get(), 0, 4096), nullptr); }),
              STATUS_SUCCESS);
    EXPECT_EQ(other.views(), 0u);
}

// The kernel's event for a client's handle sets the client's event; other
// handles are refused without breaking the connection.
TEST_F(KernelCalls, AnEventHandleBecomesAKernelEventThatSetsTheClientsEvent) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    const size_t objectsBefore = km::ob::liveObjects();
    EXPECT_EQ(duringARequest([&](ClientCallScope& scope) {
                  PVOID object = nullptr;
                  EXPECT_EQ(process_.referenceObjectByHandle(closed, &object), STATUS_INVALID_HANDLE);
                  EXPECT_FALSE(scope.broken());
                  ASSERT_EQ(process_.referenceObjectByHandle(event, &object), STATUS_SUCCESS);
                  ASSERT_NE(object, nullptr);
                  EXPECT_EQ(km::ob::typeOf(object), *ExEventObjectType);
                  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
                  KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
                  EXPECT_EQ(WaitForSingleObject(event, kTimeoutMs), WAIT_OBJECT_0);
                  ObDereferenceObject(object);
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(km::ob::liveObjects(), objectsBefore);
    CloseHandle(event);
}

// Signals that come faster than the client's relay is scheduled arrive in
// one read of its eventfd: each still wakes an auto-reset waiter once, as
// when the kernel sets the event itself, and a manual-reset event is just
// set. A waiter that missed one would fall a half-buffer out of step.
TEST_F(KernelCalls, SignalsInQuickSuccessionWakeAnAutoResetWaiterOnceEach) {
    struct Case {
        BOOL manualReset;
        int wakes;  // the waits that succeed after three signals
    };
    for (const Case c : {Case{FALSE, 3}, Case{TRUE, 1}}) {
        SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
        HANDLE event = CreateEventA(nullptr, c.manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        PVOID object = referenceDuringARequest(event);
        ASSERT_NE(object, nullptr);
        for (int i = 0; i < 3; ++i) KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
        for (int i = 0; i < c.wakes; ++i) {
            EXPECT_EQ(WaitForSingleObject(event, kTimeoutMs), WAIT_OBJECT_0) << "wake " << i + 1;
            if (c.manualReset) ResetEvent(event);
        }
        // Later reads may set a manual-reset event again; an auto-reset one has no wake left.
        if (!c.manualReset) {
            EXPECT_EQ(WaitForSingleObject(event, 200), WAIT_TIMEOUT) << "one wake per signal";
        }
        ObDereferenceObject(object);
        CloseHandle(event);
    }
}

// The relay stands in for the kernel setting the event itself: a waiter at
// time-critical priority (the ASIO driver's worker) would otherwise wait for
// it behind every normal thread, a half-buffer and more on a busy machine.
// So the relay asks for what a time-critical thread gets, on its own thread:
// real-time scheduling first, then a raise; and still wakes its waiter.
struct RelayGrants {
    static inline std::atomic<int> realTimeAsked{-1};  // the priority asked for
    static inline std::atomic<bool> realTimeForAnother{false};
    static inline std::atomic<int> niceAsked{0};
    static inline std::atomic<bool> niceForAnother{false};
    static inline std::atomic<pid_t> testThread{0};
    static inline std::atomic<pthread_t> testPthread{};
};
const win::ThreadSchedulingCalls kRaiseOnlyCalls{
    [](pthread_t thread, int priority) {
        RelayGrants::realTimeForAnother = !pthread_equal(thread, RelayGrants::testPthread.load());
        RelayGrants::realTimeAsked = priority;
        return false;
    },
    [](pthread_t) { return true; },
    [](pid_t thread, int nice) {
        RelayGrants::niceForAnother = thread != RelayGrants::testThread.load();
        RelayGrants::niceAsked = nice;
        return true;
    },
    [] { return 0; },
};

TEST_F(KernelCalls, AnEventsRelayAsksForWhatATimeCriticalThreadGets) {
    RelayGrants::testThread = pid_t(::syscall(SYS_gettid));
    RelayGrants::testPthread = pthread_self();
    win::useThreadSchedulingCalls(&kRaiseOnlyCalls);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    PVOID object = referenceDuringARequest(event);
    ASSERT_NE(object, nullptr);
    // The relay asks as it starts; its first signal is relayed after that.
    KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
    EXPECT_EQ(WaitForSingleObject(event, kTimeoutMs), WAIT_OBJECT_0);
    win::useThreadSchedulingCalls(nullptr);
    EXPECT_EQ(RelayGrants::realTimeAsked.load(), km::kRealTimePriority);
    EXPECT_TRUE(RelayGrants::realTimeForAnother.load()) << "asked for the relay's thread, not the caller's";
    EXPECT_EQ(RelayGrants::niceAsked.load(), km::kRaisedNice) << "refused real-time, it takes a raise";
    EXPECT_TRUE(RelayGrants::niceForAnother.load());
    ObDereferenceObject(object);
    CloseHandle(event);
}

// Setting the kernel's event runs on the completion path: whatever the client
// sent as its eventfd, a full one included, the signal must not wait.
TEST_F(KernelCalls, ASignalNeverWaitsOnWhatTheClientSent) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    Fd readEnd(pipe[0]), writeEnd(pipe[1]);
    std::thread client([&] {
        Message call;
        if (receiveMessage(client_->socket.get(), call, {kTimeoutMs, kTimeoutMs, -1}) != Receive::Ok) return;
        const int descriptors[] = {writeEnd.get()};
        sendMessage(client_->socket.get(), MessageType::ReferenceHandleReply, call.header.requestId,
                    encodeStatus(STATUS_SUCCESS), kTimeoutMs, descriptors);
    });
    PVOID object = nullptr;
    {
        ClientCallScope scope(process_, host_.get(), kTimeoutMs);
        EXPECT_EQ(process_.referenceObjectByHandle(reinterpret_cast<HANDLE>(8), &object), STATUS_SUCCESS);
    }
    client.join();
    ASSERT_NE(object, nullptr);
    // Far more than a pipe holds: a blocking write would stop here.
    for (int i = 0; i < 100000; ++i) KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
    ObDereferenceObject(object);
}

// A client that answers a call with something else is out of step: the call
// fails and the scope says so, so the host ends the connection.
TEST_F(KernelCalls, AWrongAnswerBreaksTheScope) {
    Fd file(memoryFile(0));
    std::thread client([&] {
        Message call;
        if (receiveMessage(client_->socket.get(), call, {kTimeoutMs, kTimeoutMs, -1}) == Receive::Ok)
            sendMessage(client_->socket.get(), MessageType::CloseReply, call.header.requestId,
                        encodeStatus(STATUS_SUCCESS), kTimeoutMs);
    });
    {
        ClientCallScope scope(process_, host_.get(), kTimeoutMs);
        EXPECT_EQ(process_.mapView(file.get(), 0, 4096), nullptr);
        EXPECT_TRUE(scope.broken());
        // Nothing more is asked on a broken connection.
        PVOID object = nullptr;
        EXPECT_EQ(process_.referenceObjectByHandle(reinterpret_cast<HANDLE>(8), &object), STATUS_INVALID_HANDLE);
    }
    client.join();
    EXPECT_EQ(process_.views(), 0u);
}

// Only the calls that carry a descriptor may, and exactly as many as they carry.
TEST(KernelCallMessages, CarryTheirDescriptorsAndNoOthers) {
    struct Case {
        MessageType type;
        uint32_t payload;
        uint32_t descriptors;
        HeaderCheck want;
    };
    constexpr Case kCases[] = {
        {MessageType::MapView, 16, 1, HeaderCheck::Ok},
        {MessageType::MapView, 16, 0, HeaderCheck::BadDescriptorCount},
        {MessageType::MapView, 16, 2, HeaderCheck::BadDescriptorCount},
        {MessageType::MapView, 8, 1, HeaderCheck::BadLength},
        {MessageType::UnmapView, 16, 1, HeaderCheck::BadDescriptorCount},
        {MessageType::ReferenceHandle, 8, 0, HeaderCheck::Ok},
        {MessageType::MapViewReply, 8, 1, HeaderCheck::BadDescriptorCount},
        // A refused handle comes back without its eventfd.
        {MessageType::ReferenceHandleReply, 4, 1, HeaderCheck::Ok},
        {MessageType::ReferenceHandleReply, 4, 0, HeaderCheck::Ok},
        {MessageType::ReferenceHandleReply, 4, 2, HeaderCheck::BadDescriptorCount},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(toString(c.type)) + " with " + std::to_string(c.descriptors) + " descriptors");
        Header header;
        header.type = c.type;
        header.payloadLength = c.payload;
        header.descriptorCount = c.descriptors;
        std::array<uint8_t, kHeaderSize> bytes{};
        encodeHeader(header, bytes);
        Header back;
        EXPECT_EQ(decodeHeader(bytes, back), c.want);
    }
    for (MessageType call : {MessageType::MapView, MessageType::UnmapView, MessageType::ReferenceHandle})
        EXPECT_EQ(toString(replyTo(call)), std::string(toString(call)) + "-reply");
}

TEST(KernelCallMessages, DecodeOnlyWhole) {
    uint64_t a = 0, b = 0;
    const std::vector<uint8_t> map = encodeMapView(4096, 8192);
    for (size_t length = 0; length < map.size(); ++length)
        EXPECT_FALSE(decodeMapView(std::span(map.data(), length), a, b)) << length;
    ASSERT_TRUE(decodeMapView(map, a, b));
    EXPECT_EQ(a, 4096u);
    EXPECT_EQ(b, 8192u);
    EXPECT_FALSE(decodeMapView(encodeMapView(0, 0), a, b)) << "an empty view";
    std::vector<uint8_t> longer = encodeU64(7);
    longer.push_back(0);
    EXPECT_FALSE(decodeU64(longer, a));
}

}  // namespace
}  // namespace ipc
