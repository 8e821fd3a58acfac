// The physical device object AddDevice saw last: AddDevice writes it, the
// adapter's Init reads it to find its place in the device stack. One
// driver-wide value; with a single device it always names that device's
// physical device object.
//
// Written and read at passive level, serialised by plug and play. Holds no
// reference.
#pragma once

#include "platform/km/io.h"

extern PDEVICE_OBJECT g_SavedPhysicalDeviceObject;
