// The COM library of a process, for in-process servers: apartments per
// thread (CoInitialize), class creation through the registry
// (HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32 names the library),
// the libraries loaded for it and their unloading, task memory and class-id
// strings.
//
// A library found for a class is loaded once and kept until
// CoFreeUnusedLibraries (or the process's last CoUninitialize) finds that
// its DllCanUnloadNow says S_OK; one that says anything else stays loaded,
// since its objects may still be in use. Any thread; creation runs the
// server's code on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknown.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPUNKNOWN = IUnknown*;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK for the thread's first, S_FALSE for a nested one; each needs its
// CoUninitialize. CoInitializeEx with the other model than the thread's
// gives RPC_E_CHANGED_MODE.
HRESULT CoInitialize(PVOID reserved);
HRESULT CoInitializeEx(PVOID reserved, DWORD coInit);
void CoUninitialize();

// CO_E_NOTINITIALIZED on a thread without CoInitialize; REGDB_E_CLASSNOTREG
// for a class the registry does not name a library for (or a context
// without CLSCTX_INPROC_SERVER, the only kind of server here);
// CO_E_DLLNOTFOUND when the library does not load; CO_E_ERRORINDLL when it
// lacks DllGetClassObject; else what the server's factory answered.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, PVOID serverInfo, REFIID iid, PVOID* object);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, PVOID* object);
void CoFreeUnusedLibraries();

PVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(PVOID block);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in task memory (CoTaskMemFree it).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// The brace form, any case; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);

namespace com {

// The libraries the COM library holds loaded now, by the path the registry gave.
std::vector<std::string> loadedServers();

}  // namespace com
