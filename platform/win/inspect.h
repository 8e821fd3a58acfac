// What tests may ask of the user-mode services' books: how many handles and
// local blocks this process holds, so a test can prove a client closed and
// freed what it took. Any thread.
#pragma once

#include <cstddef>

namespace win {

size_t openHandleCount();
size_t localBlockCount();

}  // namespace win
