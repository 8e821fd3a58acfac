// Windows and their messages, as far as the programs use them: window
// classes, hidden windows, a message queue for each thread that creates a
// window, posting and dispatching, and the messages the system sends (a
// device change) delivered while the window's thread takes its messages.
//
// A window belongs to the thread that created it: its procedure runs only
// on that thread, from DispatchMessageA for posted messages and from inside
// GetMessageA / PeekMessageA for sent ones. PostMessageA may come from any
// thread. Windows have no screen here: position, size, style and title are
// kept as given and mean nothing.
#pragma once

#include "platform/com/types.h"

using HWND = struct HWND__*;
// As the modules' part of windows.h declares them.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using HMENU = HANDLE;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = uint16_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};
static_assert(sizeof(WNDCLASSA) == 72);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
static_assert(sizeof(MSG) == 48);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr int GWLP_USERDATA = -21;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

// A class is known by its name and instance; 0 when the name is taken there
// (ERROR_CLASS_ALREADY_EXISTS) or the record lacks a name or procedure.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// Fails while windows of the class remain (ERROR_CLASS_HAS_WINDOWS).
BOOL UnregisterClassA(const char* className, HINSTANCE instance);

// The window belongs to the calling thread. Null for a class not registered
// under that instance (ERROR_CLASS_DOES_NOT_EXIST).
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
// Only on the window's own thread (else ERROR_ACCESS_DENIED); its procedure
// hears WM_DESTROY, and what was posted to it is discarded.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND window, int index);

// Waits for a posted message of the calling thread (for `window`, or any of
// the thread's windows when null), running sent ones meanwhile. 0 for
// WM_QUIT, -1 for a window not the thread's. Filters other than 0, 0 are not
// kept.
BOOL GetMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// The same without waiting: FALSE when nothing was posted.
BOOL PeekMessageA(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL TranslateMessage(const MSG* message);  // no keyboard here: always FALSE
LRESULT DispatchMessageA(const MSG* message);
// From any thread, to the window's thread. FALSE for a window that is gone.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Message boxes. There is no screen here: the box is written to standard
// error as one line, "caption: text", and answered at once as if its first
// button were pressed (IDOK for MB_OK and MB_OKCANCEL, IDYES for MB_YESNO).
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
