// GUIDs: interface, class, property-set and category identifiers. Written as
// constexpr values so tables of them can live in read-only data.
#pragma once

#include <cstdio>
#include <string>

#include "platform/com/types.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace com {

namespace detail {
// Not constexpr: reaching it during constant evaluation is the compile error.
void malformedGuid();

constexpr uint32_t hexDigit(char c) {
    return c >= '0' && c <= '9'   ? uint32_t(c - '0')
           : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                  : (malformedGuid(), 0u);
}
constexpr uint32_t hexField(const char* text, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = value << 4 | hexDigit(text[i]);
    return value;
}
}  // namespace detail

// A GUID from its registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// checked at compile time.
consteval GUID guid(const char (&text)[39]) {
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' || text[37] != '}')
        detail::malformedGuid();
    GUID g{};
    g.Data1 = detail::hexField(text + 1, 8);
    g.Data2 = uint16_t(detail::hexField(text + 10, 4));
    g.Data3 = uint16_t(detail::hexField(text + 15, 4));
    g.Data4[0] = uint8_t(detail::hexField(text + 20, 2));
    g.Data4[1] = uint8_t(detail::hexField(text + 22, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(detail::hexField(text + 25 + 2 * i, 2));
    return g;
}

// The registry form, upper case, with braces.
inline std::string toString(REFGUID g) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace com
