// The registry store the programs use: the host process running the driver,
// the control panel, the audio plug-in, and tests. A Store is bound either to
// a file, which it shares with every other process using the same path, or to
// nothing (an in-memory registry for tests).
//
// Every call on a file-backed store re-reads the file under a shared lock;
// every change takes the exclusive lock, re-reads, applies and replaces the
// file atomically, so concurrent writers never lose each other's changes and a
// crash never leaves half a file. A file that does not parse is reported as
// Corrupt (lastError() names the line) and is never written over.
//
// No call throws. One Store may be used from several threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/status.h"
#include "platform/registry/value.h"

namespace registry {

class Store {
public:
    // An in-memory registry, empty but for the root keys, gone with the object.
    Store();
    // The registry kept in the file at `path` (see defaultPath()). The file and
    // its folders are created by the first change; a missing file reads as an
    // empty registry. An empty path makes every call fail with IoError.
    explicit Store(std::string path);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }
    bool inMemory() const { return inMemory_; }

    // Paths are "HKLM\Name\Name" ("HKEY_LOCAL_MACHINE", any case, for the
    // root too); names match case-insensitively and keep the case they were
    // created with. An empty value name is the key's default value.
    Status createKey(std::string_view key, Disposition* disposition = nullptr);
    Status keyExists(std::string_view key, bool& exists);
    Status deleteKey(std::string_view key);                                            // with everything below it
    Status setValue(std::string_view key, std::string_view name, const Value& value);  // the key must exist
    Status queryValue(std::string_view key, std::string_view name, Value& value);
    Status deleteValue(std::string_view key, std::string_view name);
    Status listSubkeys(std::string_view key, std::vector<std::string>& names);
    Status listValues(std::string_view key, std::vector<NamedValue>& values);

    // Several changes as one: `change` edits the current registry and they are
    // written together if it returns Ok, not at all otherwise. Other processes
    // wait meanwhile, so keep it short. `change` must not use this Store, and
    // may run twice (the first change to a file whose folder is missing), so
    // it should only edit the registry it is given.
    Status transact(const std::function<Status(Registry&)>& change);
    // The whole registry as it is now.
    Status snapshot(Registry& registry);

    // For the program that starts from the file: a file that is there but
    // cannot be read as a registry (it does not parse, is too large, is not a
    // regular file) is moved aside to "<file>.unreadable" (or
    // "<file>.unreadable-N" when that is taken), so that it is kept as it was
    // and the next change starts a new file. Ok with `setAside` naming where
    // it went (lastError() then says what was wrong with it), or empty when
    // the file was fine or missing. A failure says why nothing was moved.
    Status setAsideUnreadable(std::string& setAside);

    // Why the last call on this Store failed ("<file>:12: bad hex byte ...");
    // empty when it succeeded. Threads sharing a Store share this too.
    std::string lastError() const;

private:
    Status read(const std::string& operation, const std::function<Status(const Registry&, std::string&)>& reader);
    Status modify(const std::string& operation, const std::function<Status(Registry&, std::string&)>& change);
    Status load(Registry& registry, std::string& why);
    Status finish(const std::string& operation, Status status, const std::string& why);

    std::string path_;
    bool inMemory_;
    mutable std::mutex mutex_;  // one call at a time on this object
    Registry memory_;           // the registry of an in-memory store
    std::string lastError_;
};

}  // namespace registry
