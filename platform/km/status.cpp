// Status names for messages; one table, shared with the declarations.
#include "platform/km/status.h"

#include <cstdio>

namespace km {

const char* statusName(NTSTATUS status) {
    switch (ULONG(status)) {
#define VELMO_STATUS_NAME(name, value) \
    case value##u: return #name;
        VELMO_STATUS_TABLE(VELMO_STATUS_NAME)
#undef VELMO_STATUS_NAME
    }
    static thread_local char unknown[16];
    std::snprintf(unknown, sizeof unknown, "0x%08X", unsigned(status));
    return unknown;
}

}  // namespace km
