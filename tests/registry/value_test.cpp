// The value builders and readers: byte layout of each type and how readers
// treat data that does not quite fit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/registry/value.h"

namespace registry {
namespace {

using Bytes = std::vector<uint8_t>;

// Builders are checked against bytes written out by hand, and readers mostly against values
// assembled from a type and bytes, so a mistake shared by builder and reader cannot hide. A reader
// given another type returns an empty optional instead of converting.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Value, BuildersLayOutDataLittleEndian) {
    // The parentheses around the braced Value keep the macro from taking its commas as argument
    // separators.
    EXPECT_EQ(Value::dword(0x11223344), (Value{ValueType::Dword, {0x44, 0x33, 0x22, 0x11}}));
    EXPECT_EQ(Value::qword(0x0102030405060708), (Value{ValueType::Qword, {8, 7, 6, 5, 4, 3, 2, 1}}));
    EXPECT_EQ(Value::string("Velmo"), (Value{ValueType::String, bytes("Velmo")}));
    EXPECT_EQ(Value::expandString("%TEMP%"), (Value{ValueType::ExpandString, bytes("%TEMP%")}));
    // Each item ends with a NUL and one more closes the list, six bytes here: 61 00 62 63 00 00.
    EXPECT_EQ(Value::multiString({"a", "bc"}), (Value{ValueType::MultiString, bytes(std::string("a\0bc\0\0", 6))}));
    EXPECT_EQ(Value::multiString({}), (Value{ValueType::MultiString, {0}}));
    EXPECT_EQ(Value::raw(0x20, {1, 2}).type, ValueType(0x20));
}

TEST(Value, ReadersCheckTypeAndLength) {
    EXPECT_EQ(Value::dword(7).asDword(), 7u);
    EXPECT_EQ(Value::qword(~0ull).asQword(), ~0ull);
    EXPECT_EQ(Value::dword(7).asQword(), std::nullopt);
    // 7 would fit in a dword, but the stored type decides, not the size of the number.
    EXPECT_EQ(Value::qword(7).asDword(), std::nullopt);
    EXPECT_EQ((Value{ValueType::Dword, {1, 2, 3}}).asDword(), std::nullopt);
    EXPECT_EQ(Value::binary({1, 2, 3, 4}).asDword(), std::nullopt);
    EXPECT_EQ(Value::dword(1).asString(), std::nullopt);
    EXPECT_EQ(Value::string("x").asMultiString(), std::nullopt);
}

TEST(Value, StringReadersStopWhereProgramsStop) {
    struct Case {
        std::string data;
        std::optional<std::string> text;
        std::vector<std::string> items;
    };
    // In a 00 00 b 00 00 the string reader stops at the first NUL, and the list reader stops after
    // a, where the next item is empty. Empty data reads as an empty string, not a missing one, and
    // as a list without items.
    const Case cases[] = {
        {"plain", "plain", {"plain"}},
        {std::string("term\0", 5), "term", {"term"}},
        {std::string("a\0b", 3), "a", {"a", "b"}},   // last item lacks its NUL
        {std::string("a\0\0b\0\0", 6), "a", {"a"}},  // an empty item ends the list
        {"", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((Value{ValueType::String, bytes(c.data)}).asString(), c.text) << c.data;
        EXPECT_EQ((Value{ValueType::ExpandString, bytes(c.data)}).asString(), c.text) << c.data;
        EXPECT_EQ((Value{ValueType::MultiString, bytes(c.data)}).asMultiString(), c.items) << c.data;
    }
    EXPECT_EQ(Value::multiString({"x", "y"}).asMultiString(), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace registry
