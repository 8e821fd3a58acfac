// The file's text form: how each value prints, that printing and parsing are
// inverse, what the parser tolerates, and the line and reason of what it
// refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/text_format.h"
#include "tests/registry/registry_test_support.h"

namespace registry {
namespace {

// Round-trip tests build a Registry, print it, parse the text into a fresh one and compare the two
// with ==, so a loss on either side shows. Acceptance tests compare what hand-written text parses
// to with a registry built through calls. Refusal tests call parseText themselves, because they
// need the status and the ParseError. No state passes between tests: each builds its own
// registries.
std::string withHeader(const std::string& body) { return std::string(kFileHeader) + "\n" + body; }

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. After
// a failed parse the test goes on with whatever the registry holds, so its comparison may fail as
// well.
Registry parsed(const std::string& text) {
    Registry registry;
    ParseError error;
    EXPECT_EQ(parseText(text, registry, &error), Status::Ok) << "line " << error.line << ": " << error.message;
    return registry;
}

Registry oneValue(const std::string& name, const Value& value) {
    Registry registry;
    EXPECT_EQ(registry.createKey("HKLM\\K"), Status::Ok);
    EXPECT_EQ(registry.setValue("HKLM\\K", name, value), Status::Ok);
    return registry;
}

// The line a single value prints as, and that the line reads back as it.
TEST(TextFormat, EachValuePrintsAsOneReadableLine) {
    struct Case {
        std::string name;
        Value value;
        std::string line;
    };
    // Numbers print at full width: 48000 is 0xbb80, padded to eight digits. The hex fallbacks keep
    // bytes that quoted items would change. The bytes 61 00 lack the list's closing NUL, so as "a"
    // they would read back as 61 00 00. In 61 00 00 62 00 00 the empty item ends the list for a
    // reader, and b would be lost.
    const Case cases[] = {
        {"Rate", Value::dword(48000), "\"Rate\" = dword 0x0000bb80"},
        {"Big", Value::qword(0x0123456789abcdefull), "\"Big\" = qword 0x0123456789abcdef"},
        {"", Value::string("Velmo USB Audio"), "@ = string \"Velmo USB Audio\""},
        {"Path", Value::expandString("%SystemRoot%\\x"), "\"Path\" = expand_string \"%SystemRoot%\\\\x\""},
        {"List", Value::multiString({"In", "Out"}), "\"List\" = multi_string \"In\" \"Out\""},
        {"Blob", Value::binary({0x00, 0xab, 0xff}), "\"Blob\" = binary hex 00 ab ff"},
        {"Empty", Value::binary({}), "\"Empty\" = binary hex"},
        {"Nothing", Value{ValueType::None, {}}, "\"Nothing\" = none"},
        {"Something", Value{ValueType::None, {1}}, "\"Something\" = none hex 01"},
        {"Odd", Value::raw(0x20, {1, 2}), "\"Odd\" = 0x00000020 hex 01 02"},
        // Data that does not fit its type's own form falls back to hex.
        {"Short", Value{ValueType::Dword, {1, 2}}, "\"Short\" = dword hex 01 02"},
        {"NoItems", Value::multiString({}), "\"NoItems\" = multi_string hex 00"},
        {"Unended", Value{ValueType::MultiString, {'a', 0}}, "\"Unended\" = multi_string hex 61 00"},
        {"Holes", Value::multiString({"a", "", "b"}), "\"Holes\" = multi_string hex 61 00 00 62 00 00"},
        {"Quote\"d", Value::string("say \"hi\"\n"), "\"Quote\\\"d\" = string \"say \\\"hi\\\"\\n\""},
    };
    for (const Case& c : cases) {
        Registry registry = oneValue(c.name, c.value);
        std::string text = printText(registry);
        // The newlines at both ends of the searched text make it match whole lines: extra text
        // after the value, or another line between section and value, fails the test.
        EXPECT_NE(text.find("\n[HKLM\\K]\n" + c.line + "\n"), std::string::npos) << c.line << "\nin:\n" << text;
        EXPECT_TRUE(parsed(text) == registry) << c.line;
    }
}

TEST(TextFormat, TrickyBytesSurviveInNamesAndData) {
    // The explicit length 11 keeps both NULs; built from the bare literal, the string would end at
    // nul. The text that is not UTF-8 covers impossible bytes, a lone lead byte, an overlong form,
    // a surrogate, a code point above U+10FFFF and a sequence cut short.
    const std::string cases[] = {
        "back\\slash \"quotes\" and \\\"both\\\"",
        std::string("nul\0inside\0", 11),
        "\n\r\t\x01\x1f\x7f",
        "G\xc3\xa4t \xe2\x82\xac \xf0\x9f\x8e\xb5",                       // valid UTF-8: printed as is
        "\xff\xfe \xc3 \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",  // not UTF-8: escaped
        "\\x41 is not an escape once written",
        "#[not a section] = dword 0x1",
    };
    for (const std::string& text : cases) {
        Registry registry;
        ASSERT_EQ(registry.createKey("HKCU\\K"), Status::Ok);
        ASSERT_EQ(registry.setValue("HKCU\\K", "data", Value::string(text)), Status::Ok);
        // Three bytes stop short of the first NUL in the second text; a NUL inside an item would
        // split it.
        ASSERT_EQ(registry.setValue("HKCU\\K", "list", Value::multiString({text.substr(0, 3), "x"})), Status::Ok);
        // The parser refuses a value name with a NUL, so such text is tried as data only.
        if (text.find('\0') == std::string::npos) {
            ASSERT_EQ(registry.setValue("HKCU\\K", text, Value::dword(1)), Status::Ok);
        }
        std::string printed = printText(registry);
        Registry back = parsed(printed);
        EXPECT_TRUE(back == registry) << printed;
        Value value;
        ASSERT_EQ(back.queryValue("HKCU\\K", "data", value), Status::Ok);
        // Compares the raw bytes because asString stops at the first NUL and would return only nul
        // for the second text.
        EXPECT_EQ(std::string(value.data.begin(), value.data.end()), text);
        for (char c : printed) {
            // Where char is signed, bytes from 0x80 up are negative and would fail the comparison
            // without the cast.
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "raw control byte in " << printed;
        }
    }
    // Key names take any bytes but backslash and control bytes, brackets included.
    Registry keys;
    // Brackets, =, quotes and # mean something elsewhere in the file but are plain parts of a name
    // here, as are the outer spaces. The third path makes two nested keys.
    for (const char* key : {"HKLM\\[x]]", "HKLM\\a = \"b\"", "HKLM\\G\xc3\xa4t\\\xff", "HKLM\\#", "HKLM\\ sp "})
        ASSERT_EQ(keys.createKey(key), Status::Ok) << key;
    EXPECT_TRUE(parsed(printText(keys)) == keys) << printText(keys);
}

TEST(TextFormat, PrintsParentsFirstInNameOrderAndSkipsBareRoots) {
    Registry registry;
    // The printed order is not the order of creation. HKLM comes before HKCR and HKCU, which is
    // not alphabetical either. Under HKLM, a precedes Z although Z has the lower byte value, so
    // case does not count. Z gets a section of its own although only Z\y is asked for.
    for (const char* key : {"HKCU\\b", "HKLM\\Z\\y", "HKLM\\a", "HKCR\\c"})
        ASSERT_EQ(registry.createKey(key), Status::Ok);
    // A value earns a root its own section; HKLM and HKCU hold none here, so only their keys
    // print.
    ASSERT_EQ(registry.setValue("HKCR", "root value", Value::dword(1)), Status::Ok);
    EXPECT_EQ(printText(registry),
              withHeader("# Rewritten whole by velmo programs on every change; comments are not kept.\n"
                         "\n[HKLM\\a]\n"
                         "\n[HKLM\\Z]\n"
                         "\n[HKLM\\Z\\y]\n"
                         "\n[HKCR]\n\"root value\" = dword 0x00000001\n"
                         "\n[HKCR\\c]\n"
                         "\n[HKCU\\b]\n"));
}

TEST(TextFormat, AcceptsEquivalentSpellings) {
    const Registry canonical = [] {
        Registry r;
        EXPECT_EQ(r.createKey("HKLM\\A\\B"), Status::Ok);
        EXPECT_EQ(r.setValue("HKLM\\A\\B", "n", Value::dword(0xab)), Status::Ok);
        return r;
    }();
    // 0xab stored lowest byte first is ab 00 00 00, and type number 4 is dword, so those spellings
    // give the same value. In the last text, A already exists through B when its section comes.
    // That is allowed, while a section written twice is refused.
    const std::string spellings[] = {
        "[HKLM\\A]\n[HKLM\\A\\B]\n\"n\" = dword 0x000000ab\n",
        "[HKLM\\A\\B]\n\"n\" = dword 0xab\n",                    // parent made implicitly
        "[HKEY_LOCAL_MACHINE\\A\\B]\n\"n\" = dword 0xAB\n",      // root alias, upper-case digits
        "[HKLM\\A\\B]\n\"n\" = dword hex ab 00 00 00\n",         // hex form
        "[HKLM\\A\\B]\n\"n\" = 0x00000004 0xab\n",               // type by number
        "# note\n\n[HKLM\\A\\B]\n   \"n\"=dword   0xab   \n\n",  // comments, blanks, spacing
        "[HKLM\\A\\B]\n\"n\" = dword 0xab\n[hklm\\a]\n",         // implicit parent named later
    };
    for (const std::string& body : spellings) EXPECT_TRUE(parsed(withHeader(body)) == canonical) << body;
    // Text of no bytes at all passes without a header, while a single newline is refused as not a
    // registry file.
    EXPECT_TRUE(parsed("") == Registry());  // empty file: nothing to lose
    EXPECT_TRUE(parsed(withHeader("")) == Registry());
}

TEST(TextFormat, RefusesWithLineAndReason) {
    struct Case {
        std::string text;
        size_t line;
        std::string reason;
    };
    const std::string h = std::string(kFileHeader) + "\n";
    const std::string k = h + "[HKLM\\K]\n";  // value lines below are line 3
    const Case cases[] = {
        {"\n", 1, "not a registry file"},
        {"velmo-registry 1 \n", 1, "not a registry file"},
        {"velmo-registry 10\n", 1, "unsupported format version '10'"},
        {"velmo-registry 1\r\n", 1, "carriage return"},
        {h + "\"x\" = dword 0x1\n", 2, "before the first [key]"},
        {h + "[HKLM\\K\n", 2, "section line"},
        {h + "[HKLM\\K] \n", 2, "section line"},
        {h + "[HKLM\\\\K]\n", 2, "empty key name"},
        {h + "[HKXX\\K]\n", 2, "unknown root key"},
        {h + "[HKLM\\K]\n[hklm\\k]\n", 3, "appears twice (first on line 2)"},
        {k + "\"x\" = dword 0x1\n\"X\" = dword 0x2\n", 4, "\"X\" appears twice"},
        {k + "@ = dword 0x1\n@ = dword 0x2\n", 4, "@ appears twice"},
        {k + "\"\" = dword 0x1\n", 3, "default value is written @"},
        {k + "x = dword 0x1\n", 3, "expected a value"},
        {k + "\"x\" dword 0x1\n", 3, "expected ="},
        {k + "\"x\" = word 0x1\n", 3, "unknown value type 'word'"},
        {k + "\"x\" = 0x1g hex\n", 3, "bad type number"},
        {k + "\"x\" = dword\n", 3, "missing data"},
        {k + "\"x\" = dword 0x123456789\n", 3, "1 to 8 hex digits"},
        {k + "\"x\" = qword 0x\n", 3, "1 to 16 hex digits"},
        {k + "\"x\" = dword 12\n", 3, "written 0x"},
        {k + "\"x\" = dword 0x1 0x2\n", 3, "unexpected text"},
        {k + "\"x\" = binary 01\n", 3, "hex bytes"},
        {k + "\"x\" = binary hex 1\n", 3, "bad hex byte"},
        {k + "\"x\" = binary hex 012\n", 3, "bad hex byte"},
        {k + "\"x\" = binary hex zz\n", 3, "bad hex byte"},
        {k + "\"x\" = binary hex01\n", 3, "hex bytes"},
        {k + "\"x\" = string abc\n", 3, "quoted text"},
        {k + "\"x\" = string \"abc\n", 3, "not closed"},
        {k + "\"x\" = string \"a\\q\"\n", 3, "unknown escape \\q"},
        {k + "\"x\" = string \"a\\x4\"\n", 3, "exactly two hex digits"},
        {k + "\"x\" = string \"a\" \"b\"\n", 3, "unexpected text"},
        {k + "\"x\" = string \"tab\there\"\n", 3, "control byte 0x09"},
        {k + "\"x\" = multi_string \"a\" \"\"\n", 3, "empty multi_string item"},
        {k + "\"x\" = multi_string \"a\\x00b\"\n", 3, "NUL inside"},
        {k + "\"x\" = multi_string \"a\"\"b\"\n", 3, "expected a space"},
        {k + "\"a\\x00b\" = dword 0x1\n", 3, "NUL byte in value name"},
        {k + "\"x\" = dword 0x1\n\"y\" = none", 4, "no line end"},
        {k + "\"x\" = string \"" + std::string(1, '\0') + "\"\n", 3, "control byte 0x00"},
    };
    for (const Case& c : cases) {
        Registry registry;
        // This key shows whether a failed parse cleared or replaced the output registry, even when
        // the error comes after some lines were read.
        ASSERT_EQ(registry.createKey("HKCU\\Untouched"), Status::Ok);
        ParseError error;
        EXPECT_EQ(parseText(c.text, registry, &error), Status::Corrupt) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.message;
        EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.text << "\ngave: " << error.message;
        EXPECT_TRUE(registry.keyExists("HKCU\\Untouched")) << "a failed parse must leave its output alone";
    }
}

TEST(TextFormat, BoundsMatchTheTrees) {
    const std::string k = std::string(kFileHeader) + "\n[HKLM\\K]\n";
    std::string hex;
    // The limit counts stored bytes, not characters of text: each byte takes three characters
    // here, a space and two digits.
    for (size_t i = 0; i < kMaxValueDataBytes; ++i) hex += " 5a";
    Registry registry = parsed(k + "\"x\" = binary hex" + hex + "\n");
    Value value;
    ASSERT_EQ(registry.queryValue("HKLM\\K", "x", value), Status::Ok);
    EXPECT_EQ(value.data.size(), kMaxValueDataBytes);

    ParseError error;
    EXPECT_EQ(parseText(k + "\"x\" = binary hex" + hex + " 5a\n", registry, &error), Status::Corrupt);
    EXPECT_NE(error.message.find("longer than"), std::string::npos) << error.message;
    // Each unescaped letter is one byte of data, so this goes one byte over the same limit in
    // quoted form.
    EXPECT_EQ(parseText(k + "\"x\" = string \"" + std::string(kMaxValueDataBytes + 1, 'a') + "\"\n", registry, &error),
              Status::Corrupt);
    EXPECT_EQ(parseText(k + "\"" + std::string(kMaxValueNameBytes + 1, 'n') + "\" = none\n", registry, &error),
              Status::Corrupt);
    EXPECT_EQ(parseText(k + "[HKLM\\" + std::string(kMaxKeyNameBytes + 1, 'n') + "]\n", registry, &error),
              Status::Corrupt);
    EXPECT_EQ(error.line, 3u);
}

}  // namespace
}  // namespace registry
