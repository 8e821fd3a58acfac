// The driver's registry entries, written and removed as an installer's call
// of DllRegisterServer / DllUnregisterServer asks: the COM class under
// HKEY_CLASSES_ROOT\CLSID (naming this module's file) and the entry in the
// machine's ASIO driver list, HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
//
// On the registering thread. Failures of single key and value writes are not
// reported: a later host simply does not find the driver.
#pragma once

#include "platform/win/windows.h"

namespace velmoasio {

// 0, or where the routine stopped before touching the registry.
enum : LONG {
    kModuleNotFound = -101,  // not loaded under its installed file name
    kModulePathEmpty = -102,
    kClassIdStringFailed = -103,
    kClassIdConversionFailed = -104,
};

LONG RegisterAsioDriver();
LONG UnregisterAsioDriver();

// Deletes parent\name and every key below it, deepest first.
void DeleteKeyTree(HKEY root, const char* parent, const char* name);

}  // namespace velmoasio
