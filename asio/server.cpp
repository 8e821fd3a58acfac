// The exports of the in-process server: the class object of the one class in
// the factory table, the unload check, the entry point and the registration
// routines an installer calls. Like any server it links none of the
// platform: it calls the services of the process that loads it.
#include <cstdio>
#include <new>

#include "asio/asio_drv.h"
#include "asio/com_base.h"
#include "asio/driver_ids.h"
#include "asio/registration.h"
#include "platform/win/windows.h"

namespace velmoasio {
namespace {

const FactoryEntry kFactoryTable[] = {
    {u"ASIOSAMPLE", &kDriverClassId, CreateAsioDrv, nullptr},
};

HINSTANCE gInstance = nullptr;

// A registration routine's outcome as the export reports it: a failure is
// shown to the user (the installer has no other way to say it) and gives -1.
HRESULT Report(LONG result, const char* routine) {
    if (result == 0) return S_OK;
    char text[128];
    std::snprintf(text, sizeof text, "%s Server failed ! (%d)", routine, int(result));
    MessageBoxA(nullptr, text, kDriverDescription, MB_OK);
    return -1;
}

}  // namespace
}  // namespace velmoasio

using namespace velmoasio;

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    for (const FactoryEntry& entry : kFactoryTable) {
        if (*entry.clsid != clsid) continue;
        auto* factory = new (std::nothrow) CClassFactory(entry);
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    return CClassFactory::ServerLocks() > 0 || CBaseObject::ObjectsActive() != 0 ? S_FALSE : S_OK;
}

STDAPI_(BOOL) DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        gInstance = instance;
        for (const FactoryEntry& entry : kFactoryTable)
            if (entry.initialise) entry.initialise(true);
    } else if (reason == DLL_PROCESS_DETACH) {
        for (const FactoryEntry& entry : kFactoryTable)
            if (entry.initialise) entry.initialise(false);
    }
    return TRUE;
}

STDAPI DllRegisterServer() { return Report(RegisterAsioDriver(), "Register"); }

STDAPI DllUnregisterServer() { return Report(UnregisterAsioDriver(), "Unregister"); }
