// The driver's registry entries as an installer's registration leaves them,
// and as hosts find the driver through them: in this process
// (DllRegisterServer called directly, see host_fixture.h) and through
// velmo-regsvr in processes of their own, with copies of the library at
// other paths and under other names.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/registry/key_constants.h"
#include "tests/asio/host_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_run.h"

namespace velmo::testing {
namespace {

// Checks what registering and unregistering write, keep and delete, by reading the registry store
// after each step. The AsioRegistration tests read the fixture's own store, which its constructor
// has already registered into. The AsioRegistrationTool tests run the tool as a separate process
// and read the state it leaves in a scratch directory. Both go through text() and exists(), which
// turn a failed lookup into a plain value that an expectation can compare.
const std::string kClassKey = "HKCR\\CLSID\\" + com::toString(velmoasio::kDriverClassId);
const std::string kListKey = std::string("HKLM\\SOFTWARE\\ASIO\\") + velmoasio::kDriverListName;

std::string text(registry::Store& store, const std::string& key, const std::string& name) {
    registry::Value value;
    if (store.queryValue(key, name, value) != registry::Status::Ok) return "<none>";
    return value.asString().value_or("<not text>");
}

// A status other than Ok counts as absent, the same as a key that was not found.
bool exists(registry::Store& store, const std::string& key) {
    bool found = false;
    return store.keyExists(key, found) == registry::Status::Ok && found;
}

// The registered path is held in lower case, so expected paths are folded the same way before
// comparing. The cast matters for bytes above 127: tolower is undefined for a negative char.
std::string lowerCase(std::string path) {
    for (char& c : path) c = char(std::tolower(static_cast<unsigned char>(c)));
    return path;
}

using AsioRegistration = AsioHost;

TEST_F(AsioRegistration, RegisteringListsTheDriverAndMakesItCreatable) {
    const std::string path = lowerCase(std::filesystem::canonical(VELMO_ASIO_PATH).string());
    EXPECT_EQ(text(registry_, kClassKey, ""), "ASIO 2.2 - Orvane Audio");
    EXPECT_EQ(text(registry_, kClassKey + "\\InprocServer32", ""), path);
    EXPECT_EQ(text(registry_, kClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(text(registry_, kListKey, "CLSID"), "{837470CC-78F3-4140-9096-0A55F2035116}");
    EXPECT_EQ(text(registry_, kListKey, "Description"), "ASIO 2.2 - Orvane Audio");
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
}

TEST_F(AsioRegistration, RegisteringAgainKeepsTheClassEntryAndRewritesTheListEntry) {
    using Routine = HRESULT (*)();
    auto registerServer = reinterpret_cast<Routine>(GetProcAddress(library_, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<Routine>(GetProcAddress(library_, "DllUnregisterServer"));
    ASSERT_TRUE(registerServer && unregisterServer);

    ASSERT_EQ(registry_.setValue(kClassKey, "Marker", registry::Value::string("kept")), registry::Status::Ok);
    ASSERT_EQ(registry_.createKey(kListKey + "\\Leftover"), registry::Status::Ok);
    ASSERT_EQ(registry_.setValue(kListKey, "Marker", registry::Value::string("gone")), registry::Status::Ok);
    EXPECT_EQ(registerServer(), S_OK);
    EXPECT_EQ(text(registry_, kClassKey, "Marker"), "kept") << "the same path: the class entry stays";
    EXPECT_EQ(text(registry_, kListKey, "Marker"), "<none>");
    EXPECT_FALSE(exists(registry_, kListKey + "\\Leftover")) << "deleted with everything below it";
    EXPECT_EQ(text(registry_, kListKey, "CLSID"), "{837470CC-78F3-4140-9096-0A55F2035116}");

    // An entry naming another copy (in another letter case too) is replaced whole.
    ASSERT_EQ(
        registry_.setValue(kClassKey + "\\InprocServer32", "", registry::Value::string("/Elsewhere/VELMOASIO.DLL")),
        registry::Status::Ok);
    // Two levels deep, so replacing the entry has to delete a key that itself has a subkey.
    ASSERT_EQ(registry_.createKey(kClassKey + "\\InprocServer32\\Deeper\\Still"), registry::Status::Ok);
    EXPECT_EQ(registerServer(), S_OK);
    EXPECT_EQ(text(registry_, kClassKey, "Marker"), "<none>");
    EXPECT_FALSE(exists(registry_, kClassKey + "\\InprocServer32\\Deeper"));
    EXPECT_EQ(text(registry_, kClassKey + "\\InprocServer32", ""),
              lowerCase(std::filesystem::canonical(VELMO_ASIO_PATH).string()));

    EXPECT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(exists(registry_, kClassKey));
    EXPECT_FALSE(exists(registry_, kListKey));
    EXPECT_TRUE(exists(registry_, "HKLM\\SOFTWARE\\ASIO")) << "the list itself stays";
    // The library is still loaded by the fixture at this point; creation fails because the class
    // entry is gone.
    PVOID object = nullptr;
    EXPECT_EQ(
        CoCreateInstance(velmoasio::kDriverClassId, nullptr, CLSCTX_INPROC_SERVER, velmoasio::kDriverClassId, &object),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unregisterServer(), S_OK) << "nothing left to remove is no failure";
}

// The line is read by a shell: the state directory is quoted, but the arguments are not, so a path
// with spaces would split. Standard error is joined to the output because the tests search both as
// one text.
ToolRun regsvr(const std::string& stateDir, const std::string& arguments) {
    return runTool("VELMO_STATE_DIR='" + stateDir + "' " + VELMO_REGSVR_PATH + " " + arguments + " 2>&1");
}

TEST(AsioRegistrationTool, ACopyAtAnotherPathTakesOverTheClassEntry) {
    ScratchDir dir("asio-regsvr");
    std::filesystem::create_directories(dir.file("copy"));
    const std::string copy = dir.file("copy/velmoasio.dll");
    std::filesystem::copy_file(VELMO_ASIO_PATH, copy);
    const std::string state = dir.file("state");

    // Both runs share one state directory, so the second finds the first one's class entry, naming
    // another path, and has to replace it.
    ToolRun run = regsvr(state, VELMO_ASIO_PATH);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = regsvr(state, copy);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // This same object is read again after the -u run, so it has to see changes another process
    // made to the file in between.
    registry::Store store(state + "/registry.txt");
    EXPECT_EQ(text(store, kClassKey + "\\InprocServer32", ""), lowerCase(std::filesystem::canonical(copy).string()));
    EXPECT_EQ(text(store, kListKey, "CLSID"), "{837470CC-78F3-4140-9096-0A55F2035116}");
    run = regsvr(state, "-u " + copy);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(exists(store, kClassKey));
}

TEST(AsioRegistrationTool, ALibraryUnderAnotherNameCannotFindItselfAndSaysSo) {
    ScratchDir dir("asio-regsvr");
    const std::string renamed = dir.file("renamed.dll");
    std::filesystem::copy_file(VELMO_ASIO_PATH, renamed);
    for (const char* verb : {"Register", "Unregister"}) {
        // "Unregister" becomes the -u switch, and the verb itself is looked for in the message, so
        // one loop covers both directions. The second pass starts from a state in which
        // registering has just failed.
        const bool undo = std::string(verb) == "Unregister";
        const ToolRun run = regsvr(dir.file("state"), (undo ? "-u " : "") + renamed);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(std::string("ASIO 2.2 - Orvane Audio: ") + verb + " Server failed ! (-101)\n"),
                  std::string::npos)
            << run.output;
        // 0xFFFFFFFF is -1 as a 32-bit result: the tool reports the routine's return value, not
        // the -101 in the library's own message.
        EXPECT_NE(run.output.find("failed with 0xFFFFFFFF"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace velmo::testing
