// The USB support library: configuration-descriptor parsing and building the
// select-configuration request. Both read descriptors that came from the
// device, so both are bounded by wTotalLength and never read past it.
#pragma once

#include "platform/km/pool.h"
#include "platform/usb/urb.h"

// The transfer size every pipe record starts with. The bus keeps a caller's
// own non-zero value; the asynchronous schedule (with streaming) splits larger
// transfers itself, so this is advice, not a limit.
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0x100000;

// Pool tag of the requests USBD_CreateConfigurationRequestEx builds.
inline constexpr ULONG USBD_REQUEST_POOL_TAG = km::tag("UsbR");

// The first interface descriptor at or after `start` that matches; -1 matches
// any value. Null when there is none, or the walk meets a malformed descriptor.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);

// A select-configuration URB (non-paged pool, freed by the caller with
// ExFreePool) with one interface record per list entry, each sized for the
// entry's endpoints; each entry's Interface points at its record. The list
// ends with an entry whose InterfaceDescriptor is null. Null on failure: no
// memory, an empty list, an entry that is not a whole interface descriptor
// inside the configuration, or more records than a URB's 16-bit length holds.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// The next descriptor of `type` at or after `start`, within the configuration.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID start, LONG type);
