// The in-memory tree. Subkeys and values sit in maps ordered by the folded
// name, so lookups are case-insensitive, listing is sorted and the printed
// file is the same whatever order things were created in.
#include "platform/registry/registry.h"

#include <utility>

namespace registry {

// A parent owns its subkeys through unique_ptr, so a Key* stays valid while siblings come and go,
// until that key or one above it is erased. A subkey's name repeats its map key; a root sits in no
// map, so `name` is the only place its name is stored.
struct Registry::Key {
    std::string name;
    std::map<std::string, std::unique_ptr<Key>, NameLess> subkeys;
    ValueMap values;

    // A deep copy that shares no node with the source. The recursion goes no deeper than the tree,
    // which createKey bounds through splitKeyPath to kMaxKeyDepth names.
    std::unique_ptr<Key> clone() const {
        auto copy = std::make_unique<Key>();
        copy->name = name;
        copy->values = values;
        for (const auto& [childName, child] : subkeys) copy->subkeys.emplace(childName, child->clone());
        return copy;
    }

    // Names are compared exactly here, so trees holding "Foo" and "foo" differ although a lookup
    // treats the two names as the same.
    bool equals(const Key& other) const {
        if (name != other.name || values.size() != other.values.size() || subkeys.size() != other.subkeys.size())
            return false;
        // The size check above lets `b` advance without an end test of its own. Walking in step
        // works because both maps use the same folded order.
        for (auto a = values.begin(), b = other.values.begin(); a != values.end(); ++a, ++b)
            if (a->first != b->first || a->second != b->second) return false;
        for (auto a = subkeys.begin(), b = other.subkeys.begin(); a != subkeys.end(); ++a, ++b)
            if (!a->second->equals(*b->second)) return false;
        return true;
    }

    // One buffer serves the whole walk: "HKLM" grows to "HKLM\A" for the child and is cut back to
    // 4 bytes before the next sibling. The view a visitor receives is therefore good only during
    // its call; it must copy the path to keep it.
    void visit(std::string& path, bool isRoot, const Visitor& visitor) const {
        visitor(path, isRoot, values);
        for (const auto& [childName, child] : subkeys) {
            size_t length = path.size();
            path += '\\';
            path += childName;
            child->visit(path, false, visitor);
            path.resize(length);
        }
    }
};

namespace {

void explain(std::string* why, std::string message) {
    if (why) *why = std::move(message);
}

}  // namespace

// The enumerator's value is the index into roots_, here and in each lookup. Adding a root means
// changing the enum, kRoots, the array size and the loops that count to 3 together.
Registry::Registry() {
    for (Root root : kRoots) {
        auto key = std::make_unique<Key>();
        key->name = rootName(root);
        roots_[size_t(root)] = std::move(key);
    }
}

Registry::Registry(const Registry& other) {
    for (size_t i = 0; i < 3; ++i) roots_[i] = other.roots_[i]->clone();
}

// The copy is finished before anything here changes, so running out of memory midway leaves this
// registry as it was. The std::move selects the move assignment below; without it this operator
// would call itself.
Registry& Registry::operator=(const Registry& other) {
    if (this != &other) {
        Registry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Defaulted here and not in the header because destroying a unique_ptr<Key> needs the complete
// Key. A moved-from registry has null roots, so it may only be destroyed or assigned to until it
// is given a new tree.
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;
Registry::~Registry() = default;

// Returns nullptr exactly when `status` is not Ok; a path of just a root gives that root. Although
// const, it hands out a mutable Key, since constness does not pass through unique_ptr, and
// setValue and deleteValue depend on that.
Registry::Key* Registry::find(std::string_view path, std::string* why, Status& status) const {
    KeyPath split;
    status = splitKeyPath(path, split, why);
    if (status != Status::Ok) return nullptr;
    Key* key = roots_[size_t(split.root)].get();
    for (std::string_view name : split.names) {
        auto child = key->subkeys.find(name);
        if (child == key->subkeys.end()) {
            status = Status::NotFound;
            explain(why, "no such key");
            return nullptr;
        }
        key = child->second.get();
    }
    return key;
}

// The whole path is checked before the first insertion, so an invalid one leaves no parents
// behind. Once one name is missing, all below it are too, so Created means that the last key is
// new. With HKLM\A present, "HKLM\a\B" opens A, adds B and reports Created; the stored path is
// HKLM\A\B.
Status Registry::createKey(std::string_view path, Disposition* disposition, std::string* why) {
    KeyPath split;
    Status status = splitKeyPath(path, split, why);
    if (status != Status::Ok) return status;
    Key* key = roots_[size_t(split.root)].get();
    bool created = false;
    for (std::string_view name : split.names) {
        auto child = key->subkeys.find(name);
        if (child == key->subkeys.end()) {
            auto fresh = std::make_unique<Key>();
            fresh->name = name;
            child = key->subkeys.emplace(std::string(name), std::move(fresh)).first;
            created = true;
        }
        key = child->second.get();
    }
    if (disposition) *disposition = created ? Disposition::Created : Disposition::Opened;
    return Status::Ok;
}

bool Registry::keyExists(std::string_view path) const {
    Status status = Status::Ok;
    return find(path, nullptr, status) != nullptr;
}

Status Registry::deleteKey(std::string_view path, std::string* why) {
    KeyPath split;
    Status status = splitKeyPath(path, split, why);
    if (status != Status::Ok) return status;
    if (split.names.empty()) {
        explain(why, "a root key cannot be deleted");
        return Status::NotAllowed;
    }
    Key* parent = roots_[size_t(split.root)].get();
    // Stops one name short, because the erase needs the map that holds the key. For "HKLM\A" the
    // loop does not run and the parent is the root itself.
    for (size_t i = 0; i + 1 < split.names.size(); ++i) {
        auto child = parent->subkeys.find(split.names[i]);
        if (child == parent->subkeys.end()) {
            explain(why, "no such key");
            return Status::NotFound;
        }
        parent = child->second.get();
    }
    auto found = parent->subkeys.find(split.names.back());
    if (found == parent->subkeys.end()) {
        explain(why, "no such key");
        return Status::NotFound;
    }
    // Erasing the entry destroys its unique_ptr and with it the whole subtree.
    parent->subkeys.erase(found);
    return Status::Ok;
}

// Name and size are checked before the key is looked up, so a bad name gives InvalidName even when
// the key is missing, and a refused call changes nothing.
Status Registry::setValue(std::string_view path, std::string_view name, Value value, std::string* why) {
    Status status = checkValueName(name, why);
    if (status != Status::Ok) return status;
    if (value.data.size() > kMaxValueDataBytes) {
        explain(why, "value data longer than " + std::to_string(kMaxValueDataBytes) + " bytes");
        return Status::TooLarge;
    }
    Key* key = find(path, why, status);
    if (!key) return status;
    auto existing = key->values.find(name);
    // Assigning to the mapped value leaves the map key alone, which is what keeps the first
    // spelling: setting "Path" and then "PATH" leaves one value named "Path".
    if (existing != key->values.end())
        existing->second = std::move(value);
    else
        key->values.emplace(std::string(name), std::move(value));
    return Status::Ok;
}

// `value` receives a copy, and only on success; on failure it keeps what it held.
Status Registry::queryValue(std::string_view path, std::string_view name, Value& value, std::string* why) const {
    Status status = checkValueName(name, why);
    if (status != Status::Ok) return status;
    const Key* key = find(path, why, status);
    if (!key) return status;
    auto found = key->values.find(name);
    if (found == key->values.end()) {
        explain(why, "no such value");
        return Status::NotFound;
    }
    value = found->second;
    return Status::Ok;
}

Status Registry::deleteValue(std::string_view path, std::string_view name, std::string* why) {
    Status status = checkValueName(name, why);
    if (status != Status::Ok) return status;
    Key* key = find(path, why, status);
    if (!key) return status;
    auto found = key->values.find(name);
    if (found == key->values.end()) {
        explain(why, "no such value");
        return Status::NotFound;
    }
    key->values.erase(found);
    return Status::Ok;
}

// The list is built aside and moved in at the end, so `names` is replaced as a whole or, on
// failure, left untouched. A key without subkeys gives Ok and an empty list.
Status Registry::listSubkeys(std::string_view path, std::vector<std::string>& names, std::string* why) const {
    Status status = Status::Ok;
    const Key* key = find(path, why, status);
    if (!key) return status;
    std::vector<std::string> result;
    result.reserve(key->subkeys.size());
    for (const auto& [name, child] : key->subkeys) result.push_back(name);
    names = std::move(result);
    return Status::Ok;
}

// The entries are copies, so later changes to the registry do not reach a list already returned.
Status Registry::listValues(std::string_view path, std::vector<NamedValue>& values, std::string* why) const {
    Status status = Status::Ok;
    const Key* key = find(path, why, status);
    if (!key) return status;
    std::vector<NamedValue> result;
    result.reserve(key->values.size());
    for (const auto& [name, value] : key->values) result.push_back({name, value});
    values = std::move(result);
    return Status::Ok;
}

// Looking one level down is enough, as a deeper key cannot exist without an ancestor directly
// below its root.
bool Registry::empty() const {
    for (const auto& root : roots_)
        if (!root->subkeys.empty() || !root->values.empty()) return false;
    return true;
}

void Registry::visit(const Visitor& visitor) const {
    std::string path;
    for (const auto& root : roots_) {
        path = root->name;
        root->visit(path, true, visitor);
    }
}

bool Registry::operator==(const Registry& other) const {
    for (size_t i = 0; i < 3; ++i)
        if (!roots_[i]->equals(*other.roots_[i])) return false;
    return true;
}

}  // namespace registry
