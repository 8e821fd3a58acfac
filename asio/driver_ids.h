// What hosts, installers and tests know the ASIO driver by: its class id, the
// names under which it is listed and its installed file name. Header only.
#pragma once

#include "platform/com/guid.h"

namespace velmoasio {

// Also the interface id a host passes to CoCreateInstance for IASIO.
inline constexpr CLSID kDriverClassId = com::guid("{837470CC-78F3-4140-9096-0A55F2035116}");
// The key under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO and the class's description.
inline constexpr const char* kDriverListName = "ASIO 2.2 - Orvane Audio";
inline constexpr const char* kDriverDescription = "ASIO 2.2 - Orvane Audio";
// Registration finds its own module under this name.
inline constexpr const char* kModuleFileName = "velmoasio.dll";
inline constexpr const char* kDriverName = "VELMO";

}  // namespace velmoasio
