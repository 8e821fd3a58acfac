// What every miniport of this driver shares: its reference count and
// QueryInterface for IUnknown, IMiniport and its port-specific interface, and
// the adapter's private interface taken in Init. The miniports' own work
// (descriptions, streams, property handlers) lives in their folders.
// Passive level.
#pragma once

#include "driver/adapter/adapter_common.h"
#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"

namespace velmo {

template <typename Interface, const IID& InterfaceId>
class MiniportObject : public Interface, public km::PoolObject {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (iid == IID_IUnknown || iid == IID_IMiniport || iid == InterfaceId) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(InterlockedIncrement(&references_)); }
    ULONG Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return ULONG(left);
    }

    IAdapterCommon* adapter() const { return adapter_; }

    // The creation function's common part: a zeroed object, one reference, its unknown.
    template <typename Derived>
    static NTSTATUS create(PUNKNOWN* unknown) {
        if (!unknown) return STATUS_INVALID_PARAMETER;
        *unknown = nullptr;
        auto* object = new (NonPagedPool, km::tag("PcCr")) Derived;
        if (!object) return STATUS_INSUFFICIENT_RESOURCES;
        *unknown = static_cast<Interface*>(object);
        return STATUS_SUCCESS;
    }

protected:
    virtual ~MiniportObject() {
        if (adapter_) adapter_->Release();
    }

    // Takes the adapter's private interface; every miniport does its device work through it.
    NTSTATUS takeAdapter(PUNKNOWN unknownAdapter) {
        if (!unknownAdapter) return STATUS_INVALID_PARAMETER;
        if (adapter_) return STATUS_INVALID_DEVICE_STATE;
        return unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
    }

private:
    LONG references_ = 1;
    IAdapterCommon* adapter_ = nullptr;
};

}  // namespace velmo
