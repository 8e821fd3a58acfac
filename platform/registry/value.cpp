// Builders and readers for the common value types. Little-endian by definition
// of the types, whatever the host's byte order.
#include "platform/registry/value.h"

#include <algorithm>

namespace registry {

namespace {

// Copies the bytes as they are: no terminator is appended, and a NUL inside the text is kept in
// the data.
std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

template <typename Number>
std::vector<uint8_t> littleEndian(Number number) {
    std::vector<uint8_t> bytes(sizeof(Number));
    // The shift works on the number rather than its memory, so host byte order plays no part:
    // 0x0000010C gives 0C 01 00 00.
    for (size_t i = 0; i < sizeof(Number); ++i) bytes[i] = uint8_t(number >> (8 * i));
    return bytes;
}

template <typename Number>
std::optional<Number> fromLittleEndian(const std::vector<uint8_t>& bytes) {
    // The length must match exactly; this also keeps the loop below within the vector.
    if (bytes.size() != sizeof(Number)) return std::nullopt;
    Number number = 0;
    // The byte is widened to Number before shifting, because a promoted int could not be shifted
    // by the 32 or more bits a qword needs.
    for (size_t i = 0; i < sizeof(Number); ++i) number |= Number(bytes[i]) << (8 * i);
    return number;
}

}  // namespace

Value Value::string(std::string_view text) { return {ValueType::String, bytesOf(text)}; }

Value Value::expandString(std::string_view text) { return {ValueType::ExpandString, bytesOf(text)}; }

Value Value::multiString(const std::vector<std::string>& items) {
    Value value{ValueType::MultiString, {}};
    for (const std::string& item : items) {
        value.data.insert(value.data.end(), item.begin(), item.end());
        value.data.push_back(0);
    }
    // The list's own terminator: {"a", "bc"} becomes 61 00 62 63 00 00, and an empty list becomes
    // a single 00.
    value.data.push_back(0);
    return value;
}

Value Value::binary(std::vector<uint8_t> bytes) { return {ValueType::Binary, std::move(bytes)}; }

Value Value::dword(uint32_t number) { return {ValueType::Dword, littleEndian(number)}; }

Value Value::qword(uint64_t number) { return {ValueType::Qword, littleEndian(number)}; }

Value Value::raw(uint32_t type, std::vector<uint8_t> bytes) { return {ValueType(type), std::move(bytes)}; }

std::optional<std::string> Value::asString() const {
    if (type != ValueType::String && type != ValueType::ExpandString) return std::nullopt;
    std::string text(data.begin(), data.end());
    // With no NUL, find() returns npos, the largest size_t, so min() leaves the length unchanged.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

std::optional<std::vector<std::string>> Value::asMultiString() const {
    if (type != ValueType::MultiString) return std::nullopt;
    std::vector<std::string> items;
    std::string item;
    for (uint8_t byte : data) {
        if (byte != 0) {
            item.push_back(char(byte));
            continue;
        }
        // A NUL with nothing collected before it ends the list, so 61 00 00 62 00 reads as just
        // "a".
        if (item.empty()) return items;
        items.push_back(std::move(item));
        // A moved-from string has unspecified contents, so it is cleared before collecting the
        // next item.
        item.clear();
    }
    if (!item.empty()) items.push_back(std::move(item));
    return items;
}

std::optional<uint32_t> Value::asDword() const {
    if (type != ValueType::Dword) return std::nullopt;
    return fromLittleEndian<uint32_t>(data);
}

std::optional<uint64_t> Value::asQword() const {
    if (type != ValueType::Qword) return std::nullopt;
    return fromLittleEndian<uint64_t>(data);
}

}  // namespace registry
