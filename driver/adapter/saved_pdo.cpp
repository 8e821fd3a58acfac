// Storage of the physical device object saved by AddDevice (see saved_pdo.h).
#include "driver/adapter/saved_pdo.h"

PDEVICE_OBJECT g_SavedPhysicalDeviceObject = nullptr;
