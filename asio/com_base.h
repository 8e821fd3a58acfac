// The small COM base of the driver's in-process server: objects that count
// themselves (so the library knows when it may be unloaded), the aggregatable
// unknown the driver object derives from, and the class factory the exports
// hand out, driven by one factory table.
//
// Any host thread. The live-object count, the server locks and the unknown's
// reference count are atomic; nothing here waits or takes a lock.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"

namespace velmoasio {

// Counted in the process-wide live-object count from construction to destruction.
class CBaseObject {
public:
    CBaseObject();
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();
};

// The inner unknown of an aggregatable object. The outer object is the one
// that aggregates it, or, when none does, the object's own non-delegating
// unknown, so the delegating methods of every interface reach the right
// reference count either way.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // The name is for the reader of a factory table; it is not kept.
    CUnknown(const char* name, IUnknown* outer);

    LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return outer_; }

private:
    // The non-delegating unknown seen as an IUnknown: what IID_IUnknown gives.
    struct Self final : IUnknown {
        explicit Self(CUnknown& owner) : owner_(owner) {}
        LONG QueryInterface(REFIID iid, PVOID* object) override {
            return owner_.NonDelegatingQueryInterface(iid, object);
        }
        ULONG AddRef() override { return owner_.NonDelegatingAddRef(); }
        ULONG Release() override { return owner_.NonDelegatingRelease(); }
        CUnknown& owner_;
    };

    Self self_{*this};
    IUnknown* outer_;
    std::atomic<LONG> references_{0};
};

// One class the server makes. `create` returns the new object's
// non-delegating unknown (null when out of memory) and may set *status to a
// failure, in which case the object is deleted unused.
struct FactoryEntry {
    const WCHAR* name;
    const CLSID* clsid;
    CUnknown* (*create)(IUnknown* outer, HRESULT* status);
    void (*initialise)(bool loading);  // null: nothing to do at load and unload
};

class CClassFactory final : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const FactoryEntry& entry) : entry_(entry) {}

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, PVOID* object) override;
    HRESULT LockServer(BOOL lock) override;

    static LONG ServerLocks();

private:
    const FactoryEntry& entry_;
    std::atomic<LONG> references_{0};
};

}  // namespace velmoasio
