// The COM base; see com_base.h.
#include "asio/com_base.h"

#include <algorithm>
#include <new>

namespace velmoasio {
namespace {
// Class factories count here as well as driver objects, since both derive from CBaseObject.
std::atomic<LONG> liveObjects{0};
std::atomic<LONG> serverLocks{0};
}  // namespace

CBaseObject::CBaseObject() { liveObjects.fetch_add(1); }
CBaseObject::~CBaseObject() { liveObjects.fetch_sub(1); }
LONG CBaseObject::ObjectsActive() { return liveObjects.load(); }

// Without an outer object the owner is self_, so delegating calls come back to this object's own
// count. That count starts at 0; CreateInstance takes the first reference.
CUnknown::CUnknown(const char*, IUnknown* outer) : outer_(outer ? outer : &self_) {}

LONG CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(&self_);
        NonDelegatingAddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return ULONG(std::max<LONG>(references_.fetch_add(1) + 1, 1)); }

ULONG CUnknown::NonDelegatingRelease() {
    const LONG left = references_.fetch_sub(1) - 1;
    if (left == 0) {
        // A release reached from the destructor must not delete a second time.
        references_.store(1);
        delete this;
        return 0;
    }
    return ULONG(std::max<LONG>(left, 1));
}

LONG CClassFactory::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return ULONG(references_.fetch_add(1) + 1); }

ULONG CClassFactory::Release() {
    const LONG left = references_.fetch_sub(1) - 1;
    // The result comes from the local copy, as the members are gone after the delete.
    if (left == 0) delete this;
    return ULONG(left);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregating object may only ask for the inner unknown.
    if (outer && iid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT status = S_OK;
    CUnknown* created = entry_.create(outer, &status);
    if (!created) return E_OUTOFMEMORY;
    if (FAILED(status)) {
        // No reference has been taken yet, so a plain delete is the way to drop it.
        delete created;
        return status;
    }
    // A temporary reference guards the query. On success the count goes 1, 2, 1 and the caller
    // owns the one left; on failure it goes 1, 0 and the release deletes the object.
    created->NonDelegatingAddRef();
    const HRESULT result = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return result;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    // Locks nest: two calls with TRUE need two with FALSE to bring the count back to 0.
    serverLocks.fetch_add(lock ? 1 : -1);
    return S_OK;
}

LONG CClassFactory::ServerLocks() { return serverLocks.load(); }

}  // namespace velmoasio
