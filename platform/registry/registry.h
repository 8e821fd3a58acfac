// The registry itself, in memory: the three root keys and the tree of keys
// below them, each key with its values. The store loads one of these from the
// file for every operation; the text format reads and writes it; tests use it
// directly. It does no I/O and no locking: one owner at a time.
//
// Containers may throw std::bad_alloc; the store turns that into NoMemory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/names.h"
#include "platform/registry/status.h"
#include "platform/registry/value.h"

namespace registry {

enum class Disposition { Created, Opened };

using ValueMap = std::map<std::string, Value, NameLess>;  // stored name -> value

class Registry {
public:
    Registry();
    Registry(const Registry& other);
    Registry& operator=(const Registry& other);
    Registry(Registry&&) noexcept;
    Registry& operator=(Registry&&) noexcept;
    ~Registry();

    // Every path names a root key ("HKLM", "HKEY_LOCAL_MACHINE", any case) and
    // the names below it. On InvalidName (and NotFound, NotAllowed) *why, if
    // given, says what was wrong.

    // Creates the key and any missing parents; an existing key is opened.
    // Names keep the case of their first creation.
    Status createKey(std::string_view path, Disposition* disposition = nullptr, std::string* why = nullptr);
    bool keyExists(std::string_view path) const;  // false for an invalid path too
    // The key and everything below it. Root keys cannot be deleted.
    Status deleteKey(std::string_view path, std::string* why = nullptr);

    // The key must exist. Replaces a value of the same name in any case; the
    // name keeps the case it was first set with, as key names do.
    Status setValue(std::string_view path, std::string_view name, Value value, std::string* why = nullptr);
    Status queryValue(std::string_view path, std::string_view name, Value& value, std::string* why = nullptr) const;
    Status deleteValue(std::string_view path, std::string_view name, std::string* why = nullptr);

    // Both in case-insensitive name order.
    Status listSubkeys(std::string_view path, std::vector<std::string>& names, std::string* why = nullptr) const;
    Status listValues(std::string_view path, std::vector<NamedValue>& values, std::string* why = nullptr) const;

    // True when no key exists below the roots and the roots hold no values.
    bool empty() const;

    // Every key once, root keys first in the order HKLM, HKCR, HKCU, parents
    // before their children, siblings in name order. `path` is the full path
    // with stored names and short root names.
    using Visitor = std::function<void(std::string_view path, bool isRoot, const ValueMap& values)>;
    void visit(const Visitor& visitor) const;

    // Same keys and values with the same stored names (case included).
    bool operator==(const Registry& other) const;

private:
    struct Key;
    Key* find(std::string_view path, std::string* why, Status& status) const;

    std::unique_ptr<Key> roots_[3];
};

}  // namespace registry
