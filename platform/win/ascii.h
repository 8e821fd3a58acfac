// ASCII case folding, the one rule user-mode name comparisons follow here
// (service names, device paths, instance ids). Bytes outside A-Z are left as
// they are. Pure functions; any thread.
#pragma once

#include <string_view>

namespace win::detail {

constexpr unsigned char foldCase(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldCase(static_cast<unsigned char>(a[i])) != foldCase(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace win::detail
