// The server's COM side as the COM library and hosts use it: the class
// object, creation with and without an aggregating object, the interfaces a
// driver object answers, and when the library may be unloaded.
#include "tests/asio/host_fixture.h"

namespace velmo::testing {
namespace {

using GetClassObjectRoutine = HRESULT (*)(REFCLSID, REFIID, PVOID*);
using CanUnloadRoutine = HRESULT (*)();

class AsioServer : public AsioHost {
protected:
    // The export is looked up by name on each call. If it is missing the result is E_FAIL, which
    // no test here expects, so the test fails instead of calling a null pointer.
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, PVOID* object) {
        auto routine = reinterpret_cast<GetClassObjectRoutine>(GetProcAddress(library_, "DllGetClassObject"));
        return routine ? routine(clsid, iid, object) : E_FAIL;
    }
    HRESULT canUnloadNow() {
        auto routine = reinterpret_cast<CanUnloadRoutine>(GetProcAddress(library_, "DllCanUnloadNow"));
        return routine ? routine() : E_FAIL;
    }
    // EXPECT is used because ASSERT cannot return from a function that yields a value. Callers
    // have to check the reference before they use it.
    com::Ref<IClassFactory> factory() {
        com::Ref<IClassFactory> made;
        EXPECT_EQ(getClassObject(velmoasio::kDriverClassId, IID_IClassFactory, made.putVoid()), S_OK);
        return made;
    }
};

// Any id other than the driver's serves here; the server has to refuse it whatever interface is
// asked for.
constexpr CLSID kOtherClass = com::guid("{837470CC-78F3-4140-9096-0A55F2035117}");

TEST_F(AsioServer, TheClassObjectIsGivenForTheDriverClassAndItsTwoInterfacesOnly) {
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        HRESULT expected;
    } const cases[] = {
        {"factory interface", velmoasio::kDriverClassId, IID_IClassFactory, S_OK},
        {"unknown interface", velmoasio::kDriverClassId, IID_IUnknown, S_OK},
        {"another class", kOtherClass, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"another interface", velmoasio::kDriverClassId, velmoasio::kDriverClassId, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // The pointer starts out non-null, so the check below proves that a refused call clears it
        // and does not just leave it alone.
        PVOID object = reinterpret_cast<PVOID>(0x1);
        EXPECT_EQ(getClassObject(c.clsid, c.iid, &object), c.expected) << c.name;
        EXPECT_EQ(object != nullptr, c.expected == S_OK) << c.name;
        // Each object handed out carries a reference. Left unreleased, it would keep the library
        // from reporting that it can be unloaded.
        if (object && c.expected == S_OK) static_cast<IUnknown*>(object)->Release();
    }
    // With nowhere to put the result the answer is E_POINTER, even for a class and interface that
    // are served.
    EXPECT_EQ(getClassObject(velmoasio::kDriverClassId, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(AsioServer, CreationWithAnAggregatingObjectGivesOnlyTheInnerUnknown) {
    com::Ref<IClassFactory> made = factory();
    ASSERT_TRUE(made);
    // Any object will do as the aggregating one: the factory only looks at whether there is one.
    IUnknown* someOuter = made.get();
    PVOID object = nullptr;
    // Under COM's aggregation rule an outer object may ask only for IUnknown at creation, so any
    // other interface is refused.
    EXPECT_EQ(made->CreateInstance(someOuter, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The null result pointer is reported ahead of the unsupported interface: the same request
    // with a valid pointer gives E_NOINTERFACE.
    EXPECT_EQ(made->CreateInstance(nullptr, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(made->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE)
        << "a driver object is no factory";
    EXPECT_EQ(object, nullptr);
}

TEST_F(AsioServer, ADriverObjectAnswersItsClassIdWithTheDriverInterfaceAndIUnknownWithItsInnerUnknown) {
    com::Ref<IASIO> driver = createDriver();
    ASSERT_TRUE(driver);
    com::Ref<IASIO> again;
    // The driver's class id doubles as the id of its IASIO interface, which is why it is passed
    // where an interface id belongs.
    ASSERT_EQ(driver->QueryInterface(velmoasio::kDriverClassId, again.putVoid()), S_OK);
    EXPECT_EQ(again.get(), driver.get());
    com::Ref<IUnknown> unknown;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
    ASSERT_TRUE(unknown);
    // The inner unknown is the object's identity: asking it again gives the same interface.
    com::Ref<IASIO> throughUnknown;
    ASSERT_EQ(unknown->QueryInterface(velmoasio::kDriverClassId, throughUnknown.putVoid()), S_OK);
    // Going through the unknown and back has to lead to the same IASIO pointer, or the host would
    // be holding two different objects.
    EXPECT_EQ(throughUnknown.get(), driver.get());
    PVOID none = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(AsioServer, TheLibraryStaysWhileAnObjectOrAServerLockLives) {
    // This holds only if nothing from the server is alive yet, neither an object nor a lock.
    EXPECT_EQ(canUnloadNow(), S_OK);
    {
        com::Ref<IClassFactory> made = factory();
        ASSERT_TRUE(made);
        EXPECT_EQ(canUnloadNow(), S_FALSE) << "a factory in use keeps its code loaded";
        // The lock is taken on the server, not on this factory, so it outlasts the factory's
        // release at the end of the block.
        EXPECT_EQ(made->LockServer(TRUE), S_OK);
    }
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "locked";
    // A different factory can undo the lock, since the count is shared by the whole server.
    com::Ref<IClassFactory> made = factory();
    EXPECT_EQ(made->LockServer(FALSE), S_OK);
    // The factory counts as a live object itself, so it has to go before the server can answer
    // S_OK.
    made.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
    {
        com::Ref<IASIO> driver = createDriver();
        ASSERT_TRUE(driver);
        // A balanced AddRef and Release must leave the object alive; only the release at the end
        // of the block may delete it.
        driver->AddRef();
        driver->Release();
        EXPECT_EQ(canUnloadNow(), S_FALSE) << "a driver object lives";
    }
    EXPECT_EQ(canUnloadNow(), S_OK) << "the last release deleted the driver object";
}

}  // namespace
}  // namespace velmo::testing
