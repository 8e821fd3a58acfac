// Key path splitting and name comparison: what the tree and the parser accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/names.h"
#include "tests/registry/registry_test_support.h"

namespace registry {
namespace {

// Tests key paths and names from both sides: texts that must split into a root and its names,
// texts that must be refused with a fitting reason, and lengths exactly at the limits. deepPath
// supplies the depth cases by appending one-letter keys to HKLM, so deepPath(2) gives HKLM\k\k,
// and the root does not count toward the depth. The last test fixes how names compare, for
// equality and for order.
std::string deepPath(size_t depth) {
    std::string path = "HKLM";
    for (size_t i = 0; i < depth; ++i) path += "\\k";
    return path;
}

TEST(KeyPath, SplitsRootAliasesAndNames) {
    struct Case {
        std::string text;
        Root root;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"HKLM", Root::LocalMachine, {}},
        {"hkey_local_machine\\SYSTEM\\CurrentControlSet", Root::LocalMachine, {"SYSTEM", "CurrentControlSet"}},
        {"HKCR\\CLSID", Root::ClassesRoot, {"CLSID"}},
        {"HKEY_CLASSES_ROOT", Root::ClassesRoot, {}},
        {"hkcu\\Software\\Velmo", Root::CurrentUser, {"Software", "Velmo"}},
        {"HKEY_CURRENT_USER\\a b [c] {d}\\G\xc3\xa4t", Root::CurrentUser, {"a b [c] {d}", "G\xc3\xa4t"}},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000",
         Root::LocalMachine,
         {"SYSTEM", "CurrentControlSet", "Control", "Class", "{4d36e96c-e325-11ce-bfc1-08002be10318}", "0000"}},
    };
    for (const Case& c : cases) {
        KeyPath path;
        ASSERT_EQ(splitKeyPath(c.text, path), Status::Ok) << c.text;
        EXPECT_EQ(path.root, c.root) << c.text;
        // Converts the names one by one, so the check needs only that they turn into strings, not
        // that path.names is itself a vector of strings.
        EXPECT_EQ(std::vector<std::string>(path.names.begin(), path.names.end()), c.names) << c.text;
    }
}

TEST(KeyPath, RejectsMalformedPathsWithAReason) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"", "empty key path"},
        {"\\HKLM\\A", "starts with a backslash"},
        {"HKU\\A", "unknown root key"},
        {"HKLMX", "unknown root key"},
        {"HKLM\\", "empty key name"},
        {"HKLM\\A\\\\B", "empty key name"},
        {"HKLM\\A\\", "empty key name"},
        {"HKLM\\" + std::string(kMaxKeyNameBytes + 1, 'n'), "longer than 255"},
        {"HKLM\\line\nbreak", "control character"},
        {"HKLM\\nul" + std::string(1, '\0'), "control character"},
        {"HKLM\\del\x7f", "control character"},
        {deepPath(kMaxKeyDepth + 1), "deeper than 512"},
    };
    for (const Case& c : cases) {
        KeyPath path;
        std::string why;
        EXPECT_EQ(splitKeyPath(c.text, path, &why), Status::InvalidName) << c.text;
        // The status is the same for the whole table, so the reason is what shows that the
        // intended rule fired. Matching a fragment leaves the rest of the wording free.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " gave: " << why;
    }
}

TEST(KeyPath, LimitsAreInclusive) {
    KeyPath path;
    // The limit applies to the single name, not to the whole path: 255 bytes after the root pass,
    // while the table above has 256 refused.
    EXPECT_EQ(splitKeyPath("HKLM\\" + std::string(kMaxKeyNameBytes, 'n'), path), Status::Ok);
    EXPECT_EQ(splitKeyPath(deepPath(kMaxKeyDepth), path), Status::Ok);
    EXPECT_EQ(path.names.size(), kMaxKeyDepth);
    EXPECT_EQ(checkValueName(std::string(kMaxValueNameBytes, 'v')), Status::Ok);
    EXPECT_EQ(checkValueName(std::string(kMaxValueNameBytes + 1, 'v')), Status::InvalidName);
    // The explicit length keeps the NUL and the b; without it the string would end after the a and
    // be a valid name.
    EXPECT_EQ(checkValueName(std::string("a\0b", 3)), Status::InvalidName);
    EXPECT_EQ(checkValueName(""), Status::Ok);  // the default value
}

TEST(Names, FoldOnlyAsciiLetters) {
    EXPECT_TRUE(sameName("SampleRate", "samplerate"));
    EXPECT_TRUE(sameName("{4D36E96C}", "{4d36e96c}"));
    // The two letters end in 0x84 and 0xa4, which differ by 0x20 just as ASCII cases do, so
    // folding that bit in any byte would wrongly match them.
    EXPECT_FALSE(sameName("G\xc3\x84T", "g\xc3\xa4t"));  // non-ASCII letters are compared exactly
    EXPECT_FALSE(sameName("a", "a "));
    EXPECT_FALSE(sameName("[", "{"));  // 0x5b and 0x7b differ by the ASCII case bit, but are not letters
    // In plain byte order B (0x42) would come before a (0x61); folding case first puts a before b.
    EXPECT_LT(compareNames("a", "B"), 0);
    EXPECT_LT(compareNames("B", "c"), 0);
    // The first two letters are equal once folded, so the shorter name sorts first.
    EXPECT_LT(compareNames("ab", "ABC"), 0);
}

}  // namespace
}  // namespace registry
