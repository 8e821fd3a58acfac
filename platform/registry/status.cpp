// Status names for messages and test output.
#include "platform/registry/status.h"

namespace registry {

// Gives the enumerator's own spelling as a string literal, which stays valid for the whole run and
// is never freed. Store::finish falls back on it when a failure came without a message.
const char* toString(Status status) {
    switch (status) {
        case Status::Ok: return "Ok";
        case Status::NotFound: return "NotFound";
        case Status::InvalidName: return "InvalidName";
        case Status::TooLarge: return "TooLarge";
        case Status::NotAllowed: return "NotAllowed";
        case Status::Corrupt: return "Corrupt";
        case Status::IoError: return "IoError";
        case Status::Busy: return "Busy";
        case Status::NoMemory: return "NoMemory";
    }
    return "Unknown";
}

}  // namespace registry
