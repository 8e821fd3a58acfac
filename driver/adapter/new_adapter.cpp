// NewAdapterCommon: the creation function StartDevice calls. The adapter is
// always an AdapterKovu, the only adapter this driver has.
//
// Passive level. Allocates the object only; Init does the rest.
#include "driver/adapter/adapter_kovu.h"

NTSTATUS NewAdapterCommon(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE) {
    if (!unknown) return STATUS_INVALID_PARAMETER;
    *unknown = nullptr;
    // Non-paged whatever the caller asks: the engine reads the object at
    // dispatch level.
    auto* adapter = new (NonPagedPool, km::tag("PcCr")) AdapterKovu(outerUnknown);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN identity = adapter->NonDelegatingUnknown();
    identity->AddRef();
    *unknown = identity;
    return STATUS_SUCCESS;
}
