// Outcome of every registry operation. The store, the tree and the text parser
// all report through this enum; nothing in the registry throws across its API.
// Callers that want detail read the message the store or the parser kept.
#pragma once

namespace registry {

enum class [[nodiscard]] Status{
    Ok,
    NotFound,     // no such key or value (a missing file is not this: it reads as empty)
    InvalidName,  // a malformed key path or value name
    TooLarge,     // value data, or the whole file, over its bound
    NotAllowed,   // e.g. deleting a root key
    Corrupt,      // the file does not parse; it is left exactly as it is
    IoError,      // the file system refused (open, read, write, fsync, rename)
    Busy,         // another process held the lock for too long
    NoMemory,
};

// "Ok", "NotFound", ...; "Unknown" for a value outside the enum.
const char* toString(Status status);

}  // namespace registry
