// The registry file's text form: parsing and printing only. The store calls
// these around its locked read and atomic write; the fuzz target calls them on
// arbitrary bytes. Never touches the file system.
//
// The form, one line each:
//
//   velmo-registry 1                       first line: format name and version
//   # ...                                  comment (whole line), or blank line
//   [HKLM\SOFTWARE\Velmo]                  section: the key the values below go to
//   "Gain" = dword 0x0000000c              one value: name, type, data
//   @ = string "default value"             @ is the default (unnamed) value
//
// Types: none, string, expand_string, binary, dword, multi_string, qword, or
// any 32-bit number written 0xHHHHHHHH. Data:
//   "text"         string and expand_string; \\ \" \n \r \t \xHH escapes
//   "a" "b"        multi_string: the items, each then ended by NUL, then a NUL
//   0xHHHHHHHH     dword (up to 8 digits) and qword (up to 16)
//   hex 01 ff      the data bytes; any type may be written this way
//   (nothing)      none with no data
// The printer writes each value in its type's own form when the data fits it
// (a dword of four bytes, a well-formed multi-string) and as hex otherwise.
// Sections of keys come parents first; a section whose parents were not
// written creates them. A key written twice, or a value twice in one key,
// makes the file Corrupt, as does anything else this grammar does not allow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "platform/registry/status.h"

namespace registry {

inline constexpr std::string_view kFileHeader = "velmo-registry 1";

struct ParseError {
    size_t line = 0;  // 1-based; 0 for the file as a whole (too large)
    std::string message;
};

// Ok with the registry in `out`, or Corrupt with `error` filled in and `out`
// left as it was. An empty text is an empty registry: nothing can be lost by
// writing over it.
Status parseText(std::string_view text, Registry& out, ParseError* error = nullptr);

// The canonical text of `registry`; parseText gives the same registry back.
std::string printText(const Registry& registry);

}  // namespace registry
