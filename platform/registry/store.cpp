// The store: each operation is one locked read (or read, change, atomic
// write) of the whole file. The file is small and off every hot path, so
// re-reading it every time is the simple way to see other processes' changes.
#include "platform/registry/store.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "platform/registry/locked_file.h"
#include "platform/registry/text_format.h"

namespace registry {

Store::Store() : inMemory_(true) {}

Store::Store(std::string path) : path_(std::move(path)), inMemory_(false) {}

std::string Store::lastError() const {
    std::lock_guard guard(mutex_);
    return lastError_;
}

Status Store::finish(const std::string& operation, Status status, const std::string& why) {
    if (status == Status::Ok)
        lastError_.clear();
    else
        lastError_ = operation + ": " + (why.empty() ? toString(status) : why);
    return status;
}

namespace {

// "setValue HKLM\A "Gain"", for messages; names may hold anything, so only
// their first bytes are shown and control bytes become '?'.
std::string describe(const char* operation, std::string_view key, const std::string_view* name = nullptr) {
    auto shown = [](std::string_view text) {
        std::string out(text.substr(0, 200));
        for (char& c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return out;
    };
    std::string text = std::string(operation) + " " + shown(key);
    if (name) text += name->empty() ? std::string(" (default value)") : " \"" + shown(*name) + "\"";
    return text;
}

}  // namespace

// Reads the file into `registry`: Ok with an empty registry when there is no
// file, Corrupt with the line in `why` when it does not parse.
Status Store::load(Registry& registry, std::string& why) {
    std::string text;
    bool exists = false;
    Status status = file::readWhole(path_, kMaxFileBytes, text, exists, why);
    if (status == Status::TooLarge) return Status::Corrupt;  // not a file we wrote; keep it as it is
    if (status != Status::Ok) return status;
    ParseError error;
    if (parseText(text, registry, &error) == Status::Ok) return Status::Ok;
    why = path_ + (error.line ? ":" + std::to_string(error.line) : std::string()) + ": " + error.message +
          " (the file is left as it is; fix or move it to write again)";
    return Status::Corrupt;
}

Status Store::read(const std::string& operation, const std::function<Status(const Registry&, std::string&)>& reader) {
    std::lock_guard guard(mutex_);
    std::string why;
    try {
        if (inMemory_) return finish(operation, reader(memory_, why), why);
        if (path_.empty()) return finish(operation, Status::IoError, "no registry file path");
        Registry registry;
        file::Lock lock;
        Status status = lock.acquire(path_, file::Lock::Mode::Shared, why);
        if (status == Status::NotFound) return finish(operation, reader(registry, why), why);  // no folder, no file
        if (status != Status::Ok) return finish(operation, status, why);
        status = load(registry, why);
        lock.release();
        if (status != Status::Ok) return finish(operation, status, why);
        return finish(operation, reader(registry, why), why);
    } catch (const std::bad_alloc&) {
        return finish(operation, Status::NoMemory, "out of memory");
    }
}

Status Store::modify(const std::string& operation, const std::function<Status(Registry&, std::string&)>& change) {
    std::lock_guard guard(mutex_);
    std::string why;
    try {
        if (inMemory_) {
            // On a copy, so a change that fails halfway leaves nothing behind.
            Registry copy(memory_);
            Status status = change(copy, why);
            if (status == Status::Ok) memory_ = std::move(copy);
            return finish(operation, status, why);
        }
        if (path_.empty()) return finish(operation, Status::IoError, "no registry file path");
        file::Lock lock;
        Status status = lock.acquire(path_, file::Lock::Mode::Exclusive, why);
        if (status == Status::NotFound) {
            // No folder, so no file: the folders are made only for a change
            // that changes something. Then the change runs again on whatever
            // is there once the lock is ours.
            Registry empty;
            status = change(empty, why);
            if (status != Status::Ok || empty == Registry()) return finish(operation, status, why);
            status = file::makeParentDirectories(path_, why);
            if (status != Status::Ok) return finish(operation, status, why);
            status = lock.acquire(path_, file::Lock::Mode::Exclusive, why);
        }
        if (status != Status::Ok) return finish(operation, status == Status::NotFound ? Status::IoError : status, why);
        file::removeLeftovers(path_);
        Registry registry;
        status = load(registry, why);
        if (status != Status::Ok) return finish(operation, status, why);
        // Kept to skip the write when nothing changed (a key opened, a value
        // set to what it was): no needless fsync, and hand-made comments stay.
        const Registry original(registry);
        status = change(registry, why);
        if (status != Status::Ok) return finish(operation, status, why);
        if (registry == original) return finish(operation, Status::Ok, why);
        std::string after = printText(registry);
        if (after.size() > kMaxFileBytes)
            return finish(operation, Status::TooLarge,
                          "the registry would grow past " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        return finish(operation, file::replaceAtomically(path_, after, why), why);
    } catch (const std::bad_alloc&) {
        return finish(operation, Status::NoMemory, "out of memory");
    } catch (const std::exception& error) {  // from a transact callback; it must not leave the API
        return finish(operation, Status::IoError, std::string("unexpected error: ") + error.what());
    }
}

Status Store::setAsideUnreadable(std::string& setAside) {
    std::lock_guard guard(mutex_);
    setAside.clear();
    std::string why;
    try {
        if (inMemory_) return finish("setAsideUnreadable", Status::Ok, why);
        if (path_.empty()) return finish("setAsideUnreadable", Status::IoError, "no registry file path");
        file::Lock lock;
        Status status = lock.acquire(path_, file::Lock::Mode::Exclusive, why);
        if (status == Status::NotFound) return finish("setAsideUnreadable", Status::Ok, "");  // no folder, no file
        if (status != Status::Ok) return finish("setAsideUnreadable", status, why);
        Registry registry;
        status = load(registry, why);
        if (status == Status::Ok || status == Status::NoMemory || status == Status::Busy)
            return finish("setAsideUnreadable", status, why);
        const std::string reason = why;
        // A name nobody uses yet: an earlier unreadable file is kept too.
        for (int n = 0; n < 100; ++n) {
            const std::string name = path_ + ".unreadable" + (n ? "-" + std::to_string(n) : std::string());
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
                setAside = name;
                lastError_ = reason;  // what was wrong with it, for the caller's message
                return Status::Ok;
            }
            if (errno != EEXIST) break;
        }
        return finish("setAsideUnreadable", Status::IoError,
                      reason + "; cannot move it aside: " + std::strerror(errno));
    } catch (const std::bad_alloc&) {
        return finish("setAsideUnreadable", Status::NoMemory, "out of memory");
    }
}

Status Store::createKey(std::string_view key, Disposition* disposition) {
    return modify(describe("createKey", key),
                  [&](Registry& registry, std::string& why) { return registry.createKey(key, disposition, &why); });
}

Status Store::keyExists(std::string_view key, bool& exists) {
    return read(describe("keyExists", key), [&](const Registry& registry, std::string& why) {
        KeyPath split;
        Status status = splitKeyPath(key, split, &why);
        if (status == Status::Ok) exists = registry.keyExists(key);
        return status;
    });
}

Status Store::deleteKey(std::string_view key) {
    return modify(describe("deleteKey", key),
                  [&](Registry& registry, std::string& why) { return registry.deleteKey(key, &why); });
}

Status Store::setValue(std::string_view key, std::string_view name, const Value& value) {
    return modify(describe("setValue", key, &name),
                  [&](Registry& registry, std::string& why) { return registry.setValue(key, name, value, &why); });
}

Status Store::queryValue(std::string_view key, std::string_view name, Value& value) {
    return read(describe("queryValue", key, &name), [&](const Registry& registry, std::string& why) {
        return registry.queryValue(key, name, value, &why);
    });
}

Status Store::deleteValue(std::string_view key, std::string_view name) {
    return modify(describe("deleteValue", key, &name),
                  [&](Registry& registry, std::string& why) { return registry.deleteValue(key, name, &why); });
}

Status Store::listSubkeys(std::string_view key, std::vector<std::string>& names) {
    return read(describe("listSubkeys", key),
                [&](const Registry& registry, std::string& why) { return registry.listSubkeys(key, names, &why); });
}

Status Store::listValues(std::string_view key, std::vector<NamedValue>& values) {
    return read(describe("listValues", key),
                [&](const Registry& registry, std::string& why) { return registry.listValues(key, values, &why); });
}

Status Store::transact(const std::function<Status(Registry&)>& change) {
    return modify("transact", [&](Registry& registry, std::string&) { return change(registry); });
}

Status Store::snapshot(Registry& registry) {
    return read("snapshot", [&](const Registry& current, std::string&) {
        registry = current;
        return Status::Ok;
    });
}

}  // namespace registry
