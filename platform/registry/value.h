// Registry values: a 32-bit type and the data bytes, plus helpers that build
// and read the common types. Used by the store's callers and by the text
// format. The store never interprets data; only these helpers do, and they
// never reject a type they do not know (such values stay raw bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// The type numbers programs on the platform store. Any other 32-bit number is
// valid too and is kept as it is.
enum class ValueType : uint32_t {
    None = 0,
    String = 1,        // text
    ExpandString = 2,  // text with %VARIABLE% references, expanded by the reader
    Binary = 3,
    Dword = 4,        // 32-bit little-endian
    MultiString = 7,  // list of texts, each ended by NUL, then one more NUL
    Qword = 11,       // 64-bit little-endian
};

struct Value {
    ValueType type = ValueType::None;
    std::vector<uint8_t> data;

    // Text is stored as its bytes (UTF-8 by convention) without a terminator.
    // Multi-string items should not be empty: readers stop at an empty item.
    static Value string(std::string_view text);
    static Value expandString(std::string_view text);
    static Value multiString(const std::vector<std::string>& items);
    static Value binary(std::vector<uint8_t> bytes);
    static Value dword(uint32_t number);
    static Value qword(uint64_t number);
    static Value raw(uint32_t type, std::vector<uint8_t> bytes);

    // Readers as a program would read them; nullopt when the type or the
    // length does not fit. Strings end at the first NUL, if any. A multi-string
    // ends at its first empty item; a last item missing its NUL still counts.
    std::optional<std::string> asString() const;  // String or ExpandString
    std::optional<std::vector<std::string>> asMultiString() const;
    std::optional<uint32_t> asDword() const;
    std::optional<uint64_t> asQword() const;

    bool operator==(const Value&) const = default;
};

struct NamedValue {
    std::string name;  // as stored; empty for the default value
    Value value;

    bool operator==(const NamedValue&) const = default;
};

}  // namespace registry
