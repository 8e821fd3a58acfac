// The COM library with a real in-process server: registration through
// velmo-regsvr, creation through the registry, unloading when the server
// says it can go, and the modules calls that find a loaded library.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_runtime.h"
#include "platform/win/windows.h"
#include "tests/com/test_server.h"
#include "tests/support/tool_run.h"

namespace velmo::testing {
namespace {

// Resolves symbolic links as well. When the path cannot be resolved it comes back unchanged, so a
// comparison then fails showing the path that was asked for.
std::string absolutePath(const char* path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) ? resolved : path;
}

// The tool with `arguments`, its output and error lines together.
ToolRun regsvr(const std::string& arguments, const std::string& environment = "") {
    // The environment text goes before the command, where the shell takes NAME=value as a setting
    // for this one run; the test process keeps its own environment.
    return runTool(environment + " " + VELMO_REGSVR_PATH + " " + arguments + " 2>&1");
}

// Looks for the file name anywhere in each path, since the list holds whole paths.
bool serverLoaded() {
    for (const std::string& path : com::loadedServers())
        if (path.find(kServerFileName) != std::string::npos) return true;
    return false;
}

// Each test in a state directory of its own (the tool, a process of its
// own, finds the registry through the same variable), on a thread with an
// apartment.
class ComLibrary : public ::testing::Test {
protected:
    // The process id and test name keep tests that run side by side apart, and the removal clears
    // what an earlier process with the same id may have left. The variable must be set before any
    // registry use or tool run, since the tool inherits it.
    ComLibrary() {
        stateDir_ =
            std::filesystem::temp_directory_path() / ("velmo-com-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(stateDir_);
        std::filesystem::create_directories(stateDir_);
        ::setenv("VELMO_STATE_DIR", stateDir_.c_str(), 1);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
    }
    // Undoes the constructor in reverse: the apartment closes while the state directory and its
    // variable are still there.
    ~ComLibrary() override {
        CoUninitialize();
        ::unsetenv("VELMO_STATE_DIR");
        std::filesystem::remove_all(stateDir_);
    }

    void registerServer() {
        const ToolRun run = regsvr(VELMO_TEST_SERVER_PATH);
        // A fatal failure leaves only this helper, not the test that called it; the test runs on
        // and fails at its own checks.
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }

    // A class entry naming `library`, as a broken installation might leave it.
    static void registerClass(REFCLSID clsid, const std::string& library) {
        HKEY key = nullptr;
        const std::string path = "CLSID\\" + com::toString(clsid) + "\\InprocServer32";
        ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, path.c_str(), &key), ERROR_SUCCESS);
        // The null value name writes the key's default value, where COM looks for the library
        // path. The size counts the terminating null, as REG_SZ data should.
        ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                                 DWORD(library.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::filesystem::path stateDir_;
};

TEST_F(ComLibrary, AnUnregisteredClassIsNotRegistered) {
    // Starts as a non-null dummy, so the null check below proves that the failing call cleared it.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ComLibrary, RegistrationThroughTheToolMakesTheClassCreatable) {
    const ToolRun run = regsvr(VELMO_TEST_SERVER_PATH);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, std::string("velmo-regsvr: DllRegisterServer in ") + VELMO_TEST_SERVER_PATH + " succeeded\n");

    HKEY key = nullptr;
    const std::string path = "CLSID\\" + com::toString(kCounterClass) + "\\InprocServer32";
    ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, path.c_str(), &key), ERROR_SUCCESS);
    char library[PATH_MAX];
    DWORD size = sizeof library;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(library), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(library, absolutePath(VELMO_TEST_SERVER_PATH)) << "the server found its own file";

    com::Ref<ICounter> counter;
    ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, counter.putVoid()), S_OK);
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(counter->Next(), 2);
    // Each object counts for itself: the first has already reached 2, and this one begins again at
    // 1.
    com::Ref<ICounter> another;
    ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_ALL, IID_ICounter, another.putVoid()), S_OK);
    EXPECT_EQ(another->Next(), 1) << "a new object";

    // Both counters are still alive here, so the server stays in use in this process. Creation
    // must fail all the same, because the registry decides whether a class exists, not what
    // happens to be loaded.
    const ToolRun undo = regsvr(std::string("-u ") + VELMO_TEST_SERVER_PATH);
    ASSERT_EQ(undo.exitCode, 0) << undo.output;
    PVOID object = nullptr;
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, &object),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComLibrary, CreationFailsAsTheRegistryAndTheServerSay) {
    registerServer();
    // These two ids exist only in this test's state directory, so the entries vanish with it.
    constexpr CLSID kMissingLibrary = com::guid("{00C0FFEE-0000-4000-8000-000000000001}");
    constexpr CLSID kNotAServer = com::guid("{00C0FFEE-0000-4000-8000-000000000002}");
    registerClass(kMissingLibrary, (stateDir_ / "gone.dll").string());
    registerClass(kNotAServer, absolutePath(VELMO_NO_EXPORTS_PATH));
    struct Case {
        const char* what;
        CLSID clsid;
        DWORD context;
        IID iid;
        HRESULT want;
    };
    // The rows fail at successive points: loading the file, finding its export, matching the
    // context, and asking the new object for an interface. The third class is registered, but only
    // under InprocServer32, which cannot serve a request for a local server.
    const Case kCases[] = {
        {"a library that is not there", kMissingLibrary, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_DLLNOTFOUND},
        {"a library without DllGetClassObject", kNotAServer, CLSCTX_INPROC_SERVER, IID_IUnknown, CO_E_ERRORINDLL},
        {"only out-of-process servers wanted", kCounterClass, CLSCTX_LOCAL_SERVER, IID_ICounter, REGDB_E_CLASSNOTREG},
        {"an interface the object lacks", kCounterClass, CLSCTX_INPROC_SERVER, IID_IClassFactory, E_NOINTERFACE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, c.iid, &object), c.want);
        EXPECT_EQ(object, nullptr);
    }
    // Kept out of the table, because the loop reads the result pointer back and here there is
    // none.
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, nullptr), E_POINTER);
}

TEST_F(ComLibrary, CreationNeedsAnApartmentOnTheCallingThread) {
    registerServer();
    // Both variables start with values the call has to replace. An apartment belongs to one
    // thread, so the fixture's does not cover the new one; the join makes the results ready to
    // read.
    HRESULT result = S_OK;
    PVOID object = reinterpret_cast<PVOID>(1);
    std::thread([&] {
        result = CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, &object);
    }).join();
    EXPECT_EQ(result, CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ComLibrary, ApartmentsNestAndKeepTheirModel) {
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "the fixture's is the first";
    // A refused call adds nothing to the count, while the S_FALSE above does. One CoUninitialize
    // therefore balances this test's calls and leaves the fixture's apartment for its destructor.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    // A fresh thread has no apartment yet, so it may choose the multithreaded model that the
    // test's own thread was refused.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();  // one too many changes nothing
    }).join();
}

TEST_F(ComLibrary, UnusedLibrariesGoOnlyWhenTheServerSaysItCan) {
    registerServer();
    // Registration ran in the tool's process and loads nothing here. This call drops a server that
    // an earlier test in the same process may have left loaded, so the checks start from a known
    // state.
    CoFreeUnusedLibraries();
    ASSERT_FALSE(serverLoaded());
    {
        // The inner scope releases the counter at its closing brace, which leaves the server
        // without objects before the next call to free libraries.
        com::Ref<ICounter> counter;
        ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, counter.putVoid()),
                  S_OK);
        CoFreeUnusedLibraries();
        EXPECT_TRUE(serverLoaded()) << "an object is alive";
        EXPECT_EQ(counter->Next(), 1) << "and still works";
    }
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());

    com::Ref<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(kCounterClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.putVoid()),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(serverLoaded()) << "the server is locked";
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    // The factory's code lies in the server, so the reference must go before the library is
    // unloaded; releasing it afterwards would call into unmapped memory.
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(serverLoaded());
}

TEST_F(ComLibrary, ClassIdStringsRoundTrip) {
    // StringFromCLSID allocates the text and the caller owns it, hence the CoTaskMemFree once the
    // last use is over.
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(kCounterClass, &text), S_OK);
    std::string narrow;
    // Dropping the upper byte loses nothing, since a class id string holds only ASCII characters.
    for (LPOLESTR c = text; *c; ++c) narrow += char(*c);
    EXPECT_EQ(narrow, "{5D1C7A0E-3B94-4E2A-9F61-0C8E2B7D4A19}");
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, kCounterClass);
    CoTaskMemFree(text);

    const char16_t* kBad[] = {
        u"5D1C7A0E-3B94-4E2A-9F61-0C8E2B7D4A19",     // no braces
        u"{5D1C7A0E-3B94-4E2A-9F61-0C8E2B7D4A1}",    // a digit short
        u"{5D1C7A0E-3B94-4E2A-9F61-0C8E2B7D4A19}x",  // something after it
        u"{5D1C7A0E-3B94-4E2A-9F61_0C8E2B7D4A19}",   // a wrong separator
        u"{5D1C7A0G-3B94-4E2A-9F61-0C8E2B7D4A19}",   // not hexadecimal
        u"",
    };
    for (const char16_t* bad : kBad) {
        SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    }
    // Called on the spot, so that the parse is checked and its result can still be a constant.
    const CLSID lower = [] {
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(u"{5d1c7a0e-3b94-4e2a-9f61-0c8e2b7d4a19}", &parsed), S_OK);
        return parsed;
    }();
    EXPECT_EQ(lower, kCounterClass) << "any case";
}

TEST_F(ComLibrary, TheToolSaysWhyARegistrationFailed) {
    struct Case {
        const char* what;
        std::string arguments;
        std::string environment;
        int exitCode;
        std::string line;
    };
    const std::string server = VELMO_TEST_SERVER_PATH;
    const std::string noExports = VELMO_NO_EXPORTS_PATH;
    // Exit code 2 means the command line was wrong and nothing was tried; 1 means the load, the
    // export or the routine failed. Only the last row gets as far as the server's own routine,
    // with the refusal set for that run alone.
    const Case kCases[] = {
        {"no library", "", "", 2, "velmo-regsvr: no library given; usage: velmo-regsvr [-u] LIBRARY\n"},
        {"an unknown option", "-x " + server, "", 2,
         "velmo-regsvr: unexpected argument \"-x\"; usage: velmo-regsvr [-u] LIBRARY\n"},
        {"a missing library", server + ".missing", "", 1, "velmo-regsvr: cannot load " + server + ".missing\n"},
        {"no register export", noExports, "", 1, "velmo-regsvr: " + noExports + " does not export DllRegisterServer\n"},
        {"no unregister export", "-u " + noExports, "", 1,
         "velmo-regsvr: " + noExports + " does not export DllUnregisterServer\n"},
        {"a failing routine", server, "VELMO_TEST_SERVER_REFUSE=1", 1,
         "velmo-regsvr: DllRegisterServer in " + server + " failed with 0x80004005\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = regsvr(c.arguments, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Compares the whole output, so an extra line from the tool fails the case as much as a
        // wrong one.
        EXPECT_EQ(run.output, c.line);
    }
    PVOID object = nullptr;
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, &object),
              REGDB_E_CLASSNOTREG)
        << "a refused registration wrote nothing";
}

TEST(Modules, FindALoadedLibraryByItsFileName) {
    HMODULE loaded = LoadLibraryA(VELMO_TEST_SERVER_PATH);
    ASSERT_NE(loaded, nullptr);
    // Letter case is ignored and a missing extension is taken as .dll. GetModuleHandleA adds no
    // reference, so the single FreeLibrary at the end of the test still balances the single load.
    for (const char* name : {"velmotestserver.dll", "VelmoTestServer.DLL", "velmotestserver"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetModuleHandleA(name), loaded);
    }
    char path[PATH_MAX];
    const DWORD length = GetModuleFileNameA(loaded, path, sizeof path);
    EXPECT_EQ(std::string(path), absolutePath(VELMO_TEST_SERVER_PATH));
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, std::string(path).size());

    // Eight bytes hold seven characters and the terminator. A cut path returns the full buffer
    // size, 8 and not 7, which together with the error code tells it from a path that fitted.
    char shortBuffer[8];
    EXPECT_EQ(GetModuleFileNameA(loaded, shortBuffer, sizeof shortBuffer), sizeof shortBuffer);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(shortBuffer), std::string(path).substr(0, 7)) << "cut to fit, terminated";

    EXPECT_NE(GetProcAddress(loaded, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(loaded, "DllGetClassObjectX"), nullptr);
    // Read straight after the failing call, since a later call may overwrite the thread's last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_FALSE(FreeLibrary(loaded)) << "freed more often than loaded";
}

// Registration writes a server's path in lower case, as the system's file
// names ignore it; the library must still load from that path.
TEST(Modules, APathThatDiffersInLetterCaseOnlyFindsTheLibrary) {
    // The capitals in the folder and file names make sure that the lowered path differs in both
    // parts, so a match on the file name alone would not be enough.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmo-Modules-" + std::to_string(::getpid())) / "Mixed";
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy = dir / "VelmoTestServer.dll";
    std::filesystem::copy_file(VELMO_TEST_SERVER_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    std::string lower = copy.string();
    // The cast matters for bytes above 127: tolower is undefined for negative values, which a
    // plain char may hold.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // If the lowered path existed, an ordinary load would succeed and the test would show nothing.
    // A file system that ignores case would stop the test here as well.
    ASSERT_FALSE(std::filesystem::exists(lower)) << "the temporary folder's own name must not be all lower case";

    HMODULE loaded = LoadLibraryA(lower.c_str());
    ASSERT_NE(loaded, nullptr);
    char path[PATH_MAX];
    ASSERT_GT(GetModuleFileNameA(loaded, path, sizeof path), 0u);
    EXPECT_EQ(std::string(path), absolutePath(copy.c_str())) << "the file as it is named";
    EXPECT_TRUE(FreeLibrary(loaded));
    // The search that ignores case must still fail when no file matches in any spelling.
    EXPECT_EQ(LoadLibraryA((lower + ".missing").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The parent is the folder named after this process, so both levels made above are removed.
    std::filesystem::remove_all(dir.parent_path());
}

TEST(Modules, ALoadRunsTheEntryPointWhichMayRefuseIt) {
    HMODULE loaded = LoadLibraryA(VELMO_TEST_SERVER_PATH);
    ASSERT_NE(loaded, nullptr);
    using InstanceRoutine = HINSTANCE (*)();
    auto instance = reinterpret_cast<InstanceRoutine>(GetProcAddress(loaded, "TestServerInstance"));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance(), loaded) << "attached with its own module handle";
    // The library has to be gone before the next load: the entry point runs for a new load only,
    // and one still in memory would just gain a reference and never get to refuse.
    FreeLibrary(loaded);

    ::setenv("VELMO_TEST_SERVER_REFUSE_ATTACH", "1", 1);
    EXPECT_EQ(LoadLibraryA(VELMO_TEST_SERVER_PATH), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    ::unsetenv("VELMO_TEST_SERVER_REFUSE_ATTACH");
}

TEST(Modules, TheProgramAndWhatIsNotLoaded) {
    // A null name means the program itself. The handle carries no reference, so nothing is freed
    // here.
    HMODULE program = GetModuleHandleA(nullptr);
    EXPECT_NE(program, nullptr);
    char path[PATH_MAX];
    ASSERT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    // The link /proc/self/exe resolves to the running executable, an answer that does not come
    // from the modules calls.
    EXPECT_EQ(std::string(path), absolutePath("/proc/self/exe"));
    char viaHandle[PATH_MAX];
    ASSERT_GT(GetModuleFileNameA(program, viaHandle, sizeof viaHandle), 0u);
    EXPECT_STREQ(viaHandle, path);

    EXPECT_EQ(GetModuleHandleA("velmonothing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("/nonexistent/velmonothing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // A non-null value that belongs to no module: the call has to look the handle up and report
    // failure, not follow it as a pointer.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(uintptr_t(16)), path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace velmo::testing
