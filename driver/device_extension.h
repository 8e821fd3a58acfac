// The driver's device extension: the port class library's 512 bytes, then
// the driver's own 8 - a plain copy of the adapter's interface pointer, so the
// create/close dispatch can reach the adapter. The copy holds no reference.
#pragma once

#include "driver/adapter/adapter_common.h"
#include "platform/portcls/portcls.h"

namespace velmo {

struct DeviceExtension {
    UCHAR portClass[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    IAdapterCommon* adapter;
};
static_assert(sizeof(DeviceExtension) == 520);

inline DeviceExtension* extensionOf(PDEVICE_OBJECT device) {
    return static_cast<DeviceExtension*>(device->DeviceExtension);
}

}  // namespace velmo
