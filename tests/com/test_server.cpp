// A small in-process COM server for the COM library's tests: one class
// (ICounter), its factory, and the four exports of a server. It registers
// itself under its own path, found as its module, and refuses to register
// when VELMO_TEST_SERVER_REFUSE is set, so a failing registration can be
// tried. It links none of the platform: like a server on the system it
// calls the services of the process that loads it.
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/win/windows.h"
#include "tests/com/test_server.h"

namespace velmo::testing {
namespace {

std::atomic<LONG> liveObjects{0};
std::atomic<LONG> locks{0};
HINSTANCE attachedAs = nullptr;

class Counter final : public ICounter {
public:
    Counter() { liveObjects.fetch_add(1); }
    ~Counter() { liveObjects.fetch_sub(1); }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICounter) {
            *object = static_cast<ICounter*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(references_.fetch_add(1) + 1); }
    ULONG Release() override {
        const LONG left = references_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return ULONG(left);
    }
    LONG Next() override { return ++count_; }

private:
    std::atomic<LONG> references_{1};
    LONG count_ = 0;
};

class Factory final : public IClassFactory {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(references_.fetch_add(1) + 1); }
    ULONG Release() override {
        const LONG left = references_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return ULONG(left);
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, PVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* counter = new Counter;
        const HRESULT result = counter->QueryInterface(iid, object);
        counter->Release();
        return result;
    }
    HRESULT LockServer(BOOL lock) override {
        locks.fetch_add(lock ? 1 : -1);
        return S_OK;
    }

private:
    std::atomic<LONG> references_{1};
};

std::string classKey() { return "CLSID\\" + com::toString(kCounterClass); }

}  // namespace
}  // namespace velmo::testing

using namespace velmo::testing;

// Refuses to attach when VELMO_TEST_SERVER_REFUSE_ATTACH is set, so a load
// that fails in the entry point can be tried.
STDAPI_(BOOL) DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (std::getenv("VELMO_TEST_SERVER_REFUSE_ATTACH")) return FALSE;
        attachedAs = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

// The instance the entry point was given.
STDAPI_(HINSTANCE) TestServerInstance() { return attachedAs; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != kCounterClass) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory;
    const HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
}

STDAPI DllCanUnloadNow() { return liveObjects.load() == 0 && locks.load() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    if (std::getenv("VELMO_TEST_SERVER_REFUSE")) return E_FAIL;
    char path[1024];
    HMODULE self = GetModuleHandleA(kServerFileName);
    if (!self || GetModuleFileNameA(self, path, sizeof path) == 0) return E_FAIL;
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_CLASSES_ROOT, (classKey() + "\\InprocServer32").c_str(), &key) != ERROR_SUCCESS)
        return E_FAIL;
    const std::string model = "Apartment";
    const LSTATUS set =
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), DWORD(std::strlen(path) + 1)) |
        RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                       DWORD(model.size() + 1));
    RegCloseKey(key);
    return set == ERROR_SUCCESS ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer() {
    if (std::getenv("VELMO_TEST_SERVER_REFUSE")) return E_FAIL;
    const LSTATUS inner = RegDeleteKeyA(HKEY_CLASSES_ROOT, (classKey() + "\\InprocServer32").c_str());
    const LSTATUS outer = RegDeleteKeyA(HKEY_CLASSES_ROOT, classKey().c_str());
    return inner == ERROR_SUCCESS && outer == ERROR_SUCCESS ? S_OK : S_FALSE;
}
