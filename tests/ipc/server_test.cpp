// The host's socket served in this process: the real driver on the
// simulated device behind a Server on a temporary runtime directory, and
// clients in front of it - the user-mode calls over a HostLink, and raw
// connections that misbehave on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/ipc/host_link.h"
#include "platform/ipc/server.h"
#include "platform/ipc/device_watch.h"
#include "platform/ipc/simulated_device_request.h"
#include "platform/win/local_link.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/support/rig.h"
#include "tests/support/client_sequence.h"
#include "tests/support/fake_kernel_link.h"
#include "tests/support/irp_recorder.h"
#include "tests/support/scratch_dir.h"

namespace ipc {
namespace {

using testing::bytesOf;
using testing::connectTo;
using testing::exists;
using testing::hangsUp;
using testing::kWaitMs;
using testing::modeOf;
using testing::RawHeader;
using velmo::testing::findTopologyPath;
using velmo::testing::getStatus;
using velmo::testing::IrpRecorder;
using velmo::testing::LinkScope;
using velmo::testing::openPath;

// Sends bytes with one descriptor riding along, whatever the header says.
bool sendWithDescriptor(int socket, const std::vector<uint8_t>& bytes, int descriptor) {
    // iov_base is not const, though sendmsg just reads from it; the cast changes nothing in the
    // caller's bytes.
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    // The CMSG macros read this buffer as a cmsghdr, which a plain char array is not aligned for.
    // CMSG_SPACE counts the padding after the descriptor too.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts. The kernel works out the
    // number of descriptors from this length, so it must cover exactly one int.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    // Without MSG_NOSIGNAL a server that has already hung up would kill the test process with
    // SIGPIPE. A partly sent message counts as a failure.
    return sendmsg(socket, &message, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Remembers what it was asked and answers with a line naming it.
class RecordingSimulator final : public DeviceSimulator {
public:
    NTSTATUS unplug(std::string& line) override {
        asked.push_back("unplug");
        line = "pulled out";
        return STATUS_SUCCESS;
    }
    // Fails and still fills in the line, so a test can see that the text crosses the socket with a
    // failing status as well.
    NTSTATUS plug(const std::string& variant, std::string& line) override {
        asked.push_back("plug " + variant);
        line = "no such variant: " + variant;
        return STATUS_INVALID_PARAMETER;
    }
    // Calls in the order they came, a plug with its variant. What is missing from the list matters
    // too: it shows that a bad request was stopped before it got here.
    std::vector<std::string> asked;
};

// Starts the rig, then the server in front of it, and looks up the topology path in process, so
// that tests have an answer to compare with that did not cross the socket. Tests reach the driver
// through a HostLink or through raw sockets, and the recorder shows what arrived there. googletest
// builds a new fixture for each test, so recorded requests and counters start afresh.
class InProcessHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The device has to be up before the path is looked up below, since a stopped one
        // publishes no interface to find.
        ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
        options_.runtimeDir = dir_.path() + "/run";
        options_.messageTimeoutMs = 2000;
        std::string error;
        ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
        path_ = *findPathInProcess();
    }

    // The topology path as the kernel here publishes it.
    std::optional<std::string> findPathInProcess() {
        // For as long as the scope lives, the user-mode calls go to kernel_ rather than over a
        // socket.
        LinkScope scope(kernel_);
        return findTopologyPath("VELMODRV");
    }

    // Opens the topology over a raw connection; the create's status.
    NTSTATUS rawCreate(int socket) {
        // A failed send, a missing reply and an undecodable one all come back as
        // STATUS_UNSUCCESSFUL, so a caller that expects success needs no check of its own for the
        // transport.
        if (!sendMessage(socket, MessageType::Create, 1, encodeCreate(path_), kWaitMs)) return STATUS_UNSUCCESSFUL;
        Message reply;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (!testing::receiveReply(socket, reply) || !decodeStatus(reply.payload, status)) return STATUS_UNSUCCESSFUL;
        return status;
    }

    // The order of these members matters: kernel_ and recorder_ are built from rig_, and server_
    // from kernel_. Destruction runs backwards, so the server goes before the kernel link and the
    // rig it works on, and the directory goes last.
    velmo::testing::ScratchDir dir_;
    velmo::testing::Rig rig_;
    win::LocalKernelLink kernel_{rig_.machine().pnp()};
    IrpRecorder recorder_{rig_.machine().pnp().driverObject()};
    Server server_{kernel_};
    ServerOptions options_;
    std::string path_;
};

// Walks through find, open, query and close as a client does, then looks at the same steps from
// the driver's side through the recorder.
TEST_F(InProcessHost, TheClientsSequenceWorksAcrossTheSocket) {
    EXPECT_EQ(modeOf(options_.runtimeDir), 0700u);
    EXPECT_EQ(modeOf(server_.socketPath()) & 0777, 0600u);

    HostLink client(server_.socketPath(), kWaitMs);
    LinkScope scope(client);
    const std::optional<std::string> path = findTopologyPath("VELMODRV");
    // path_ was found without the socket, so equality shows that the path comes through the host
    // unchanged.
    ASSERT_EQ(path, path_);
    HANDLE file = openPath(*path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const velmo::testing::StatusReply reply = getStatus(file);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, 24u);
    EXPECT_EQ(reply.block.rate, 44100u);
    EXPECT_TRUE(CloseHandle(file));

    const std::vector<IrpRecorder::Entry> creates = recorder_.of(IRP_MJ_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].fileName, "Topology");
    EXPECT_NE(creates[0].ownerProcess, nullptr);
    // Client and host share one process in this test, so the ownership cannot be taken from the
    // calling process: a file opened over the socket must get an owner that stands for the client.
    EXPECT_NE(creates[0].ownerProcess, win::LocalKernelLink::thisProcess()) << "the file is the client's";
    const std::vector<IrpRecorder::Entry> closes = recorder_.of(IRP_MJ_CLOSE);
    ASSERT_EQ(closes.size(), 1u) << "the close has reached the driver when CloseHandle returns";
    EXPECT_EQ(closes[0].file, creates[0].file);
    // Neither side may keep a record of the file: first the client's link is asked, then the
    // kernel link the host opened it through.
    EXPECT_EQ(client.openFiles(), 0u);
    EXPECT_EQ(kernel_.openFiles(), 0u);
}

// A SET's value is read from the output buffer: it must reach the driver as
// the caller filled it, over either link.
TEST_F(InProcessHost, PluggingAndUnpluggingReachTheHostsSimulatorWithItsAnswer) {
    // The fixture's server was built without a simulator, so the first request has to fail with a
    // line that explains it.
    std::string line;
    EXPECT_EQ(askSimulatedDevice(server_.socketPath(), SimulatedDeviceAction::Unplug, "", kWaitMs, line),
              STATUS_NOT_SUPPORTED)
        << "a host without a simulated device says so";
    EXPECT_EQ(line, "this host has no simulated device to plug or unplug");

    RecordingSimulator simulator;
    // A second server on the same kernel link. It needs a runtime directory of its own, since the
    // fixture's server holds the first one. The simulator is declared earlier and so outlives the
    // server that points to it.
    Server withDevice(kernel_, nullptr, &simulator);
    ServerOptions options = options_;
    options.runtimeDir = dir_.path() + "/run-with-device";
    std::string error;
    ASSERT_EQ(withDevice.start(options, error), StartResult::Started) << error;
    EXPECT_EQ(askSimulatedDevice(withDevice.socketPath(), SimulatedDeviceAction::Unplug, "", kWaitMs, line),
              STATUS_SUCCESS);
    EXPECT_EQ(line, "pulled out");
    EXPECT_EQ(askSimulatedDevice(withDevice.socketPath(), SimulatedDeviceAction::Plug, "odd", kWaitMs, line),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(line, "no such variant: odd");

    // A request its type does not allow ends the connection before the simulator hears of it.
    Fd raw = connectTo(withDevice.socketPath());
    ASSERT_TRUE(raw);
    // The first byte of the payload is the action. Encoding a plug of "x" and then changing that
    // byte gives an unplug that names a variant.
    std::vector<uint8_t> unplugNamingAVariant = encodeSimulatedDevice(SimulatedDeviceAction::Plug, "x");
    unplugNamingAVariant[0] = uint8_t(SimulatedDeviceAction::Unplug);
    ASSERT_TRUE(sendMessage(raw.get(), MessageType::SimulatedDevice, 1, unplugNamingAVariant, kWaitMs));
    EXPECT_TRUE(hangsUp(raw.get()));
    // Still the two valid requests. The hang-up was awaited first, so the host had finished with
    // the bad message by the time the list is read.
    EXPECT_EQ(simulator.asked, (std::vector<std::string>{"unplug", "plug odd"}));

    // The line still holds "no such variant: odd" from the request before, so the check below also
    // shows that a failed connection empties it.
    EXPECT_EQ(askSimulatedDevice(dir_.path() + "/nobody/velmowdm.sock", SimulatedDeviceAction::Unplug, "", 500, line),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(line, "") << "no host, no line of its own";
}

// Unplugs and restarts the device under two watchers and compares what each hears with the
// interfaces listed before and after. Then one watcher leaves, and finally the host itself.
TEST_F(InProcessHost, WatchersHearEveryInterfaceGoAndComeInOrder) {
    // The test carries the changes from the device side to the server; the listener is registered
    // just around the steps whose events are wanted.
    const auto forward = [this](const pnp::DeviceInterface& changed, bool cameIn) {
        server_.deviceInterfaceChanged(changed.category, changed.symbolicLink, cameIn);
    };
    uint64_t listening = rig_.machine().pnp().addInterfaceListener(forward);
    // Taken before the unplug, because the links of removed interfaces can no longer be listed
    // afterwards.
    std::vector<pnp::DeviceInterface> present = rig_.machine().pnp().interfaces();
    ASSERT_FALSE(present.empty());
    DeviceWatch first, second;
    ASSERT_EQ(first.start(server_.socketPath(), kWaitMs), STATUS_SUCCESS);
    ASSERT_EQ(second.start(server_.socketPath(), kWaitMs), STATUS_SUCCESS);
    DeviceChange change;
    // Also shows that a new watcher is not told of the interfaces already present, which would
    // make the comparison below fail.
    EXPECT_EQ(first.next(change, 50), STATUS_TIMEOUT) << "nothing has changed yet";

    rig_.unplug();
    ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
    // Listed anew and not assumed equal to the earlier list: a device that comes back may publish
    // other links.
    const std::vector<pnp::DeviceInterface> arrived = rig_.machine().pnp().interfaces();
    rig_.machine().pnp().removeInterfaceListener(listening);

    for (DeviceWatch* watch : {&first, &second}) {
        std::vector<std::string> heard;
        // Reads until 200 ms pass in silence and not up to an expected number, so surplus or
        // repeated events would show up too. If A left and B came, the list is "-A", "+B".
        while (watch->next(change, 200) == STATUS_SUCCESS)
            heard.push_back((change.event == DeviceEvent::Arrived ? "+" : "-") + change.symbolicLink);
        std::vector<std::string> expected;
        for (const pnp::DeviceInterface& gone : present) expected.push_back("-" + gone.symbolicLink);
        for (const pnp::DeviceInterface& came : arrived) expected.push_back("+" + came.symbolicLink);
        EXPECT_EQ(heard, expected) << "every removal, then every arrival, each once";
    }

    // A watcher that hangs up is forgotten; the others still hear.
    first.stop();
    listening = rig_.machine().pnp().addInterfaceListener(forward);
    rig_.unplug();
    rig_.machine().pnp().removeInterfaceListener(listening);
    // The second unplug removes the interfaces that came with the restart, hence the count of
    // arrived and not of present.
    for (size_t i = 0; i < arrived.size(); ++i) {
        ASSERT_EQ(second.next(change, kWaitMs), STATUS_SUCCESS);
        EXPECT_EQ(change.event, DeviceEvent::Removed);
    }
    server_.stop();
    EXPECT_EQ(second.next(change, kWaitMs), STATUS_DEVICE_NOT_CONNECTED) << "a host that stops ends the watch";
}

// Runs the same read, change and write over the link inside the process and over the socket, so a
// difference between the two links shows up as one failing case.
TEST_F(InProcessHost, ValueBuffersTravelBothWays) {
    HostLink client(server_.socketPath(), kWaitMs);
    struct Case {
        const char* link;
        win::KernelLink* through;
        uint32_t rate;
    };
    // The rates differ from each other and from the 44100 the rig starts with. With equal ones the
    // second case could pass on the value the first had left in the device.
    const Case kCases[] = {{"in process", &kernel_, 96000}, {"across the socket", &client, 48000}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.link);
        LinkScope scope(*c.through);
        HANDLE file = openPath(path_);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        KSPROPERTY get{KSPROPSETID_DeviceControl, velmo::kPropGetSettings, KSPROPERTY_TYPE_GET};
        KSPROPERTY set{KSPROPSETID_DeviceControl, velmo::kPropSetSettings, KSPROPERTY_TYPE_SET};
        velmo::DeviceSettingsBlock block{};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(file, IOCTL_KS_PROPERTY, &get, sizeof get, &block, sizeof block, &bytes, nullptr));
        EXPECT_EQ(bytes, sizeof block);
        // Word 10 is the rate, as getStatus shows below. The block was filled by the GET first, so
        // the other words go back as they were.
        block.words[10] = c.rate;
        EXPECT_TRUE(DeviceIoControl(file, IOCTL_KS_PROPERTY, &set, sizeof set, &block, sizeof block, &bytes, nullptr))
            << GetLastError();
        EXPECT_EQ(getStatus(file).block.rate, c.rate);
        EXPECT_TRUE(CloseHandle(file));
    }
}

// Every case gets a new connection that breaks the protocol in one way, while a well-behaved
// client keeps a file open throughout. After each case the connection must be gone, its file
// closed in the driver, and the good client still served.
TEST_F(InProcessHost, ABrokenMessageEndsOnlyItsConnection) {
    HostLink client(server_.socketPath(), kWaitMs);
    LinkScope scope(client);
    HANDLE good = openPath(path_);
    ASSERT_NE(good, INVALID_HANDLE_VALUE);

    auto header = [](MessageType type, uint32_t length) {
        RawHeader h;
        h.type = uint16_t(type);
        h.payloadLength = length;
        return h;
    };
    // Starts from RawHeader's defaults and lets the case change one field, so nothing else can be
    // the cause of the hang-up.
    auto spoiled = [](std::function<void(RawHeader&)> spoil) {
        RawHeader h;
        spoil(h);
        return bytesOf(h);
    };
    auto with = [](std::vector<uint8_t> bytes, std::vector<uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    std::vector<uint8_t> cutShort = bytesOf(header(MessageType::Close, 0));
    // Ten bytes are less than a header, so the host sees the input end before it has one to judge.
    cutShort.resize(10);
    struct Case {
        const char* what;
        bool openFirst;  // the connection is a file when it breaks
        std::vector<uint8_t> bytes;
    };
    // Some cases depend on their numbers. "truncated payload" announces 40 bytes and sends 3.
    // "oversized" announces one byte over the limit and sends no payload. The two device control
    // payloads differ in their fifth byte alone: with 0 the message is wrong just because no file
    // is open, with 1 it claims a byte of input that its 8 bytes do not hold.
    const std::vector<Case> cases = {
        {"bad magic", false, spoiled([](RawHeader& h) { h.magic = 0x12345678; })},
        {"bad version", true, spoiled([](RawHeader& h) { h.version = 9; })},
        {"unknown type", false, spoiled([](RawHeader& h) { h.type = 77; })},
        {"flags", true, spoiled([](RawHeader& h) { h.flags = 4; })},
        {"oversized", true, bytesOf(header(MessageType::DeviceControl, kMaxPayload + 1))},
        {"truncated header", true, cutShort},
        {"truncated payload", false, with(bytesOf(header(MessageType::Create, 40)), {'\\', '\\', '?'})},
        {"a reply sent as a request", false, with(bytesOf(header(MessageType::CreateReply, 4)), {0, 0, 0, 0})},
        {"a device control on no file", false,
         with(bytesOf(header(MessageType::DeviceControl, 8)), {3, 0, 0x2F, 0, 0, 0, 0, 0})},
        {"a close on no file", false, bytesOf(header(MessageType::Close, 0))},
        {"a second create", true, with(bytesOf(header(MessageType::Create, 3)), {'a', 'b', 'c'})},
        {"a NUL in the path", false, with(bytesOf(header(MessageType::Create, 3)), {'a', 0, 'c'})},
        {"input past the end of the payload", true,
         with(bytesOf(header(MessageType::DeviceControl, 8)), {3, 0, 0x2F, 0, 1, 0, 0, 0})},
    };
    // Running total of files opened by the broken connections. The recorder keeps the closes of
    // earlier cases, so both grow together and reach 6 at the end.
    size_t files = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, so the check below asks for exactly one more drop.
        const uint64_t dropped = server_.counters().dropped;
        Fd raw = connectTo(server_.socketPath());
        ASSERT_TRUE(raw);
        if (c.openFirst) {
            ASSERT_EQ(rawCreate(raw.get()), STATUS_SUCCESS);
            ++files;
        }
        ASSERT_TRUE(sendRaw(raw.get(), c.bytes, kWaitMs));
        shutdown(raw.get(), SHUT_WR);  // so a message cut short is seen as such
        EXPECT_TRUE(hangsUp(raw.get())) << "the host ends the connection";
        // Read without waiting once the hang-up is seen, so the host has to count the drop and
        // close the file in the driver before it ends the connection.
        EXPECT_EQ(server_.counters().dropped, dropped + 1);
        EXPECT_EQ(recorder_.of(IRP_MJ_CLOSE).size(), files) << "its file, if any, closed in the driver";
        EXPECT_TRUE(getStatus(good).ok) << "another client carries on";
    }
    // The good client asks for its status once per case, which makes 13. One more would mean that
    // a device control from a broken connection had reached the driver.
    EXPECT_EQ(recorder_.of(IRP_MJ_DEVICE_CONTROL).size(), cases.size()) << "only the good client's requests";
    EXPECT_TRUE(CloseHandle(good));
}

// A descriptor sent along is duplicated into the receiving process, where it stays open until
// somebody closes it. The test passes the write end of a pipe and learns from the read end whether
// the host let go of it.
TEST_F(InProcessHost, DescriptorsNobodyExpectsAreClosed) {
    struct Case {
        const char* what;
        uint32_t counted;
    };
    // The second case is the quieter one: the header says 0, yet a descriptor arrives with the
    // bytes.
    constexpr Case kCases[] = {{"counted in the header", 1}, {"riding along uncounted", 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        Fd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
        Fd raw = connectTo(server_.socketPath());
        RawHeader header;
        header.descriptorCount = c.counted;
        ASSERT_TRUE(sendWithDescriptor(raw.get(), bytesOf(header), writeEnd.get()));
        // Our own write end has to go first. While it is open the pipe has a writer, and the read
        // end would not report its end whatever the host did.
        writeEnd.reset();
        EXPECT_TRUE(hangsUp(raw.get()));
        // The host's copy was the last writer: once it is closed, the pipe reads as ended.
        EXPECT_TRUE(hangsUp(readEnd.get())) << "the host kept the descriptor open";
    }
}

// No close message is sent in these cases: the end of the connection has to stand in for it, at
// three different points of a file's life.
TEST_F(InProcessHost, AClientThatGoesAwayHasItsFileClosed) {
    struct Case {
        const char* what;
        bool readCreateReply;
        bool sendControl;
    };
    // In the first case the client leaves without reading the reply to its create. The host must
    // still carry that create through and then close the file it made, or the file would stay open
    // with no one to close it.
    constexpr Case kCases[] = {
        {"while its create is on the way", false, false},
        {"after the create", true, false},
        {"after a device control", true, true},
    };
    // Counts over all cases, since the recorder does not forget the entries of earlier ones.
    size_t expected = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Fd raw = connectTo(server_.socketPath());
        ASSERT_TRUE(sendMessage(raw.get(), MessageType::Create, 1, encodeCreate(path_), kWaitMs));
        if (c.readCreateReply) {
            Message reply;
            ASSERT_TRUE(testing::receiveReply(raw.get(), reply));
        }
        if (c.sendControl) {
            // A KSPROPERTY takes 24 bytes, 16 for the GUID and 4 each for id and flags. The value
            // buffer has the 24 bytes that a status reply fills.
            const KSPROPERTY header{KSPROPSETID_DeviceControl, velmo::kPropStatus, KSPROPERTY_TYPE_GET};
            const uint8_t value[24] = {};
            ASSERT_TRUE(sendMessage(
                raw.get(), MessageType::DeviceControl, 2,
                encodeDeviceControl(IOCTL_KS_PROPERTY, std::span(reinterpret_cast<const uint8_t*>(&header), 24), value),
                kWaitMs));
        }
        raw.reset();  // exit, crash: the socket closes
        ++expected;
        // A vanished client gets no reply to wait for, so the test waits for the driver to see the
        // close.
        ASSERT_TRUE(recorder_.waitFor(IRP_MJ_CLOSE, expected));
        const std::vector<IrpRecorder::Entry> creates = recorder_.of(IRP_MJ_CREATE);
        const std::vector<IrpRecorder::Entry> closes = recorder_.of(IRP_MJ_CLOSE);
        ASSERT_EQ(creates.size(), expected);
        // The counts alone could hide a wrong file being closed; this ties the latest close to the
        // latest create.
        EXPECT_EQ(closes.back().file, creates.back().file);
    }
}

// One client link stays connected while the device is re-enumerated, unplugged and started again.
// Its lookups must follow what is present now, and must not repeat what it was told earlier.
TEST_F(InProcessHost, EnumerationFollowsDevicesLeavingAndComingBack) {
    HostLink client(server_.socketPath(), kWaitMs);
    LinkScope scope(client);
    HANDLE file = openPath(path_);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // Re-enumeration, as a firmware update makes it.
    ASSERT_EQ(velmo::testing::rebootDevice(rig_.physicalDevice()), STATUS_SUCCESS);
    const std::optional<std::string> reenumerated = findTopologyPath("VELMODRV");
    ASSERT_TRUE(reenumerated);
    // The device comes back under a new path, so a client has to look it up again; the path it has
    // kept leads to the old one.
    EXPECT_NE(*reenumerated, path_);
    EXPECT_EQ(getStatus(file).error, ERROR_DEVICE_NOT_CONNECTED) << "the old device is gone";
    // A handle whose device is gone can still be closed, so a client is able to clean up after the
    // failure above.
    EXPECT_TRUE(CloseHandle(file));

    rig_.unplug();
    // With no device the lookup finds nothing, though the host still runs and answers.
    EXPECT_EQ(findTopologyPath("VELMODRV"), std::nullopt);
    ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
    const std::optional<std::string> plugged = findTopologyPath("VELMODRV");
    ASSERT_TRUE(plugged);
    HANDLE fresh = openPath(*plugged);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(getStatus(fresh).ok);
    EXPECT_TRUE(CloseHandle(fresh));
}

// Stops the host under a client with an open file and checks both sides: the driver has been told
// of the close, and the client gets errors rather than a wait without end.
TEST_F(InProcessHost, StoppingFailsClientsAndRemovesTheSocket) {
    HostLink client(server_.socketPath(), kWaitMs);
    LinkScope scope(client);
    HANDLE file = openPath(path_);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    server_.stop();

    // Counted right after stop() and without waiting, so stop() may not return before the clients'
    // files are closed.
    EXPECT_EQ(recorder_.of(IRP_MJ_CLOSE).size(), 1u) << "the client's file closed while the device is there";
    EXPECT_FALSE(exists(server_.socketPath()));
    const velmo::testing::StatusReply reply = getStatus(file);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, ERROR_DEVICE_NOT_CONNECTED);
    // The handle belongs to the client's side and can be given back with no host left to ask.
    EXPECT_TRUE(CloseHandle(file));
    // Without a host the device list cannot be opened at all. That is a failure with an error
    // code, unlike the empty result of a host that has no device.
    EXPECT_EQ(SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

// Two servers compete for one runtime directory. The second must give way while the first serves,
// and must take over once the first has stopped, even with a dead socket file in the way.
TEST_F(InProcessHost, OneServerPerRuntimeDirAndAStaleSocketIsReplaced) {
    // A kernel link of its own on the same machine, so that the runtime directory is what the two
    // servers contend for.
    win::LocalKernelLink otherKernel(rig_.machine().pnp());
    Server second(otherKernel);
    std::string error;
    EXPECT_EQ(second.start(options_, error), StartResult::AlreadyServing);
    // The message names the socket already being served, which tells the user where the other host
    // is.
    EXPECT_NE(error.find(server_.socketPath()), std::string::npos) << error;

    server_.stop();
    // What a crashed host leaves: a socket file nobody listens on.
    {
        // bind creates the file, and closing a Unix socket does not remove it. As listen is not
        // called, connecting to it would fail.
        Fd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, server_.socketPath().c_str());
        ASSERT_EQ(bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // stop() had removed the server's own file, so this makes sure that the stale one is really
    // there before the second start.
    ASSERT_TRUE(exists(server_.socketPath()));
    ASSERT_EQ(second.start(options_, error), StartResult::Started) << error;
    HostLink client(second.socketPath(), kWaitMs);
    std::vector<win::PublishedInterface> interfaces;
    // Starting is not enough: a client has to get an answer through the replaced socket.
    EXPECT_EQ(client.listInterfaces(&KSCATEGORY_TOPOLOGY, interfaces), STATUS_SUCCESS);
    EXPECT_EQ(interfaces.size(), 1u);
    second.stop();
}

TEST_F(InProcessHost, ConnectionsBeyondTheLimitAreRefused) {
    // The options are handed over at start, so a new limit needs a stop and a restart.
    server_.stop();
    options_.maxConnections = 2;
    std::string error;
    ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
    std::vector<Fd> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(server_.socketPath()));
        // Each held connection asks something and reads the reply. The host has thus taken it in
        // before the third one connects, and having spoken it cannot be put out to make room.
        ASSERT_TRUE(sendMessage(held.back().get(), MessageType::ListInterfaces, 1, {}, kWaitMs));
        Message reply;
        ASSERT_TRUE(testing::receiveReply(held.back().get(), reply)) << "connection " << i << " is served";
    }
    Fd third = connectTo(server_.socketPath());
    EXPECT_TRUE(hangsUp(third.get()));
    EXPECT_EQ(server_.counters().refused, 1u);
}

// Three stages: connections that run out of time for their first message, a silent one that gives
// up its place to a newcomer, and a host full of clients that have spoken, where the newcomer is
// turned away.
TEST_F(InProcessHost, ConnectionsWithoutAFirstMessageAreClosedInTimeOrMakeRoom) {
    server_.stop();
    options_.maxConnections = 2;
    options_.firstMessageTimeoutMs = 200;
    std::string error;
    ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
    // Silent, or stopped halfway through a header: closed once the time is up.
    Fd silent = connectTo(server_.socketPath());
    Fd halfway = connectTo(server_.socketPath());
    const std::vector<uint8_t> header = bytesOf(RawHeader{});
    // The ten bytes make the difference in the books: a connection that sent nothing is counted as
    // evicted, one that began a message and stalled as dropped.
    ASSERT_TRUE(sendRaw(halfway.get(), std::span(header).first(10), kWaitMs));
    EXPECT_TRUE(hangsUp(silent.get()));
    EXPECT_TRUE(hangsUp(halfway.get()));
    EXPECT_EQ(server_.counters().evicted, 1u) << "the silent one";
    EXPECT_EQ(server_.counters().dropped, 1u) << "the one that stalled inside a message";

    // At the limit, the oldest connection that has said nothing for a while makes room.
    server_.stop();
    // A full minute, so that the time limit cannot be what closes a connection from here on.
    // Whoever goes now goes because room was needed.
    options_.firstMessageTimeoutMs = 60000;
    ASSERT_EQ(server_.start(options_, error), StartResult::Started) << error;
    const uint64_t evictedBefore = server_.counters().evicted;  // the books run on across a restart
    // The order of connecting decides who is put out. With a limit of 2 the newcomer is the third,
    // and the one that connected first has to go.
    Fd oldest = connectTo(server_.socketPath());
    Fd older = connectTo(server_.socketPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // both old enough to count as idle
    Fd newcomer = connectTo(server_.socketPath());
    // By speaking, the newcomer secures its place and gives the test a reply that proves it was
    // let in.
    ASSERT_TRUE(sendMessage(newcomer.get(), MessageType::ListInterfaces, 1, {}, kWaitMs));
    Message reply;
    ASSERT_TRUE(testing::receiveReply(newcomer.get(), reply)) << "the newcomer is served";
    EXPECT_EQ(reply.header.type, MessageType::ListReply);
    EXPECT_TRUE(hangsUp(oldest.get()));
    EXPECT_EQ(server_.counters().evicted - evictedBefore, 1u);
    // Besides showing that this connection survived, the request makes it one that has spoken.
    // Both places are now taken by such clients, which the next step relies on.
    EXPECT_TRUE(sendMessage(older.get(), MessageType::ListInterfaces, 2, {}, kWaitMs));
    EXPECT_TRUE(testing::receiveReply(older.get(), reply)) << "the other one keeps its place";

    // Full of clients that have spoken: a newcomer hears why it is not served.
    Fd turnedAway = connectTo(server_.socketPath());
    // The test sends nothing here: the refusal comes unasked, before the connection is closed.
    ASSERT_TRUE(testing::receiveReply(turnedAway.get(), reply));
    EXPECT_EQ(reply.header.type, MessageType::Refused);
    RefusalReason reason{};
    ASSERT_TRUE(decodeRefused(reply.payload, reason));
    EXPECT_EQ(reason, RefusalReason::Busy);
    EXPECT_TRUE(hangsUp(turnedAway.get()));
    // The same refusal seen through the client library, where Busy becomes STATUS_DEVICE_BUSY and
    // not the status for an absent host.
    HostLink client(server_.socketPath(), 200);
    std::vector<win::PublishedInterface> interfaces;
    EXPECT_EQ(client.listInterfaces(nullptr, interfaces), STATUS_DEVICE_BUSY) << "the client link says so too";
}

// A socket whose peer is another user: made by a child that gives up root
// first, and handed to the server as an inherited connection would be.
Fd socketOfAnotherUser() {
    // The carrier brings the finished socket from the child to the parent. The detour is needed
    // because a socket pair keeps the identity its maker had when it was made, and the test
    // process cannot change its own user without losing root for the tests that follow.
    int carrier[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier) != 0) return Fd();
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        int pair[2];
        // The order counts. The group goes first, because after setuid the process has no right
        // left to change it, and the pair is made last so that it bears the new user.
        if (setgid(65534) != 0 || setuid(65534) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
        // On a stream socket the descriptor needs at least one byte of ordinary data to travel
        // with.
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // Just pair[0] is sent. The other end closes when the child exits, but the peer's identity
        // stays readable on the one handed over.
        std::memcpy(CMSG_DATA(c), &pair[0], sizeof(int));
        // _exit skips the exit handlers and the buffered output copied from the parent, which exit
        // would run and flush a second time.
        _exit(sendmsg(carrier[1], &message, 0) == 1 ? 0 : 2);
    }
    ::close(carrier[1]);
    Fd from(carrier[0]);
    // A failed fork is looked at after both ends of the carrier have been dealt with, so neither
    // is left open on this way out.
    if (child < 0) return Fd();
    int status = 0;
    // Reaps the child, so no zombie is left behind. What it sent waits in the carrier until it is
    // read below.
    waitpid(child, &status, 0);
    // The one byte is no message, but the descriptor comes with it all the same.
    Message received;
    // The result is ignored, and the descriptor count below decides. The parent has closed its
    // copy of carrier[1] and the child is gone, so a child that failed shows up as the end of
    // input and not as a wait for the timeout.
    receiveMessage(from.get(), received, {kWaitMs, kWaitMs, -1});
    if (received.descriptors.size() != 1) return Fd();
    return std::move(received.descriptors[0]);
}

// Hands the server two connections through adopt(), one made by another user and one by our own,
// so the peer's identity is what separates the two results.
TEST_F(InProcessHost, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another user";
    Fd theirs = socketOfAnotherUser();
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(server_.adopt(std::move(theirs)));
    EXPECT_EQ(server_.counters().refused, 1u);

    // A pair made in this process carries our own user, which is also the host's.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]);
    ASSERT_TRUE(server_.adopt(Fd(pair[1]))) << "a peer of our own user is served";
    ASSERT_TRUE(sendMessage(ours.get(), MessageType::ListInterfaces, 5, {}, kWaitMs));
    Message reply;
    ASSERT_TRUE(testing::receiveReply(ours.get(), reply));
    // The reply repeats the id of the request, which shows that it answers this very message.
    EXPECT_EQ(reply.header.requestId, 5u);
}

}  // namespace
}  // namespace ipc
