// What the windows' side of the platform offers the system's other parts:
// a message sent to a window with data of its own, delivered on the
// window's thread while it takes its messages (the data stays valid for the
// procedure's call; lParam points at it).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/window_messages.h"

namespace win::detail {

// False for a window that is gone. Any thread; never waits for the window.
bool sendToWindowThread(HWND window, UINT message, WPARAM wParam, std::vector<uint8_t> data);

}  // namespace win::detail
