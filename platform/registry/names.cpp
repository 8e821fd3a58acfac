// Name rules shared by the tree and the parser.
#include "platform/registry/names.h"

#include <algorithm>

namespace registry {

namespace {

// Works on unsigned bytes so that UTF-8 bytes (0x80 and up) sort after ASCII. Folding goes to
// lower case, which also fixes the place of the characters between 'Z' and 'a': "A_" sorts before
// "AB" because '_' (0x5f) is below 'b' (0x62).
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

bool fail(std::string* why, std::string message) {
    if (why) *why = std::move(message);
    return false;
}

struct RootAlias {
    std::string_view name;
    Root root;
};
constexpr RootAlias kAliases[] = {
    {"HKLM", Root::LocalMachine}, {"HKEY_LOCAL_MACHINE", Root::LocalMachine},
    {"HKCR", Root::ClassesRoot},  {"HKEY_CLASSES_ROOT", Root::ClassesRoot},
    {"HKCU", Root::CurrentUser},  {"HKEY_CURRENT_USER", Root::CurrentUser},
};

// The limit counts bytes, not characters. The loop variable must stay unsigned: as signed chars,
// UTF-8 bytes would be negative and fail the test against 0x20.
bool checkKeyName(std::string_view name, std::string* why) {
    if (name.empty()) return fail(why, "empty key name (a doubled backslash, or one at either end)");
    if (name.size() > kMaxKeyNameBytes)
        return fail(why, "key name longer than " + std::to_string(kMaxKeyNameBytes) + " bytes");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return fail(why, "control character in key name");
    return true;
}

}  // namespace

std::string_view rootName(Root root) {
    switch (root) {
        case Root::LocalMachine: return "HKLM";
        case Root::ClassesRoot: return "HKCR";
        case Root::CurrentUser: return "HKCU";
    }
    return "HKLM";
}

int compareNames(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // With the common part equal, the shorter name comes first: "AB" before "abc".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// For "HKLM\A\B" the first backslash is at 4, so "HKLM" picks the root and the loop adds "A", then
// "B". `path` is assigned only on success. Its names point into `text`, which must outlive them.
Status splitKeyPath(std::string_view text, KeyPath& path, std::string* why) {
    KeyPath result;
    size_t end = text.find('\\');
    std::string_view first = text.substr(0, end);
    bool known = false;
    for (const RootAlias& alias : kAliases) {
        if (sameName(first, alias.name)) {
            result.root = alias.root;
            known = true;
            break;
        }
    }
    if (!known) {
        fail(why, text.empty()    ? "empty key path"
                  : first.empty() ? "key path starts with a backslash"
                                  : "unknown root key (want HKLM, HKCR or HKCU)");
        return Status::InvalidName;
    }
    while (end != std::string_view::npos) {
        size_t start = end + 1;
        end = text.find('\\', start);
        // Without a further backslash the name runs to the end of the text. After a trailing
        // backslash `start` equals the text's size, which substr allows; the empty name it gives
        // is then refused by checkKeyName.
        std::string_view name = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!checkKeyName(name, why)) return Status::InvalidName;
        // Tested before the push, so a path of exactly kMaxKeyDepth names passes and one more is
        // refused.
        if (result.names.size() == kMaxKeyDepth) {
            fail(why, "key path deeper than " + std::to_string(kMaxKeyDepth) + " names");
            return Status::InvalidName;
        }
        result.names.push_back(name);
    }
    path = std::move(result);
    return Status::Ok;
}

Status checkValueName(std::string_view name, std::string* why) {
    if (name.size() > kMaxValueNameBytes) {
        fail(why, "value name longer than " + std::to_string(kMaxValueNameBytes) + " bytes");
        return Status::InvalidName;
    }
    // Other control characters are accepted here, unlike in key names.
    if (name.find('\0') != std::string_view::npos) {
        fail(why, "NUL byte in value name");
        return Status::InvalidName;
    }
    return Status::Ok;
}

}  // namespace registry
