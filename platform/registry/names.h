// Key paths and value names: the root keys and their aliases, the bounds on
// names, case-insensitive comparison and the splitting of a path into names.
// Shared by the tree and the text parser so both accept exactly the same
// names. Never touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/status.h"

namespace registry {

inline constexpr size_t kMaxKeyNameBytes = 255;
inline constexpr size_t kMaxKeyDepth = 512;  // names below the root key
inline constexpr size_t kMaxValueNameBytes = 16383;
inline constexpr size_t kMaxValueDataBytes = size_t(1) << 20;
inline constexpr size_t kMaxFileBytes = size_t(64) << 20;

enum class Root { LocalMachine, ClassesRoot, CurrentUser };
inline constexpr Root kRoots[] = {Root::LocalMachine, Root::ClassesRoot, Root::CurrentUser};

// The short name every path is written back with: "HKLM", "HKCR", "HKCU".
std::string_view rootName(Root root);

// Names compare byte by byte with ASCII letters folded; other bytes (UTF-8
// included) compare exactly, so the order never depends on a locale.
int compareNames(std::string_view a, std::string_view b);
inline bool sameName(std::string_view a, std::string_view b) { return compareNames(a, b) == 0; }

struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return compareNames(a, b) < 0; }
};

struct KeyPath {
    Root root = Root::LocalMachine;
    std::vector<std::string_view> names;  // views into the text that was split
};

// "HKLM\A\B" (or "HKEY_LOCAL_MACHINE\A\B", any case) into its root and
// names. InvalidName, with the reason in *why, for an unknown root, an empty
// name (doubled or outer backslash), a name too long or holding a control
// byte, or a path too deep.
Status splitKeyPath(std::string_view text, KeyPath& path, std::string* why = nullptr);

// Any bytes but NUL, at most kMaxValueNameBytes; "" names the default value.
Status checkValueName(std::string_view name, std::string* why = nullptr);

}  // namespace registry
