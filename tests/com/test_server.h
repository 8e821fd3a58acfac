// The test server's class and interface, as its clients know them.
#pragma once

#include "platform/com/unknown.h"

namespace velmo::testing {

inline constexpr CLSID kCounterClass = com::guid("{5D1C7A0E-3B94-4E2A-9F61-0C8E2B7D4A19}");
inline constexpr IID IID_ICounter = com::guid("{5D1C7A0F-3B94-4E2A-9F61-0C8E2B7D4A19}");

// Counts up from 1 per object.
struct ICounter : IUnknown {
    virtual LONG Next() = 0;

protected:
    ~ICounter() = default;
};

// Its file name, as the server finds itself and the tests load it.
inline constexpr const char* kServerFileName = "velmotestserver.dll";

}  // namespace velmo::testing
