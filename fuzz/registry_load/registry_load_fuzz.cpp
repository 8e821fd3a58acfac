// Fuzzes the store's load path with what a crash or an attacker could leave
// in its folder. The first bytes of an input choose what stands at the
// registry's name (a file with the rest of the input as its text, the same
// cut short, one over the size bound, a link to such a file, a dangling
// link, a FIFO, a directory), at the lock's name and at a temporary name;
// the rest is the text. Then the store reads, writes and sets aside, and
// must never crash, wait on a FIFO (libFuzzer's -timeout catches that),
// write through a link, or report a failure without a reason; a write that
// succeeds leaves a regular file that reads back with the value written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/registry/names.h"
#include "platform/registry/store.h"

namespace {

using registry::Status;

enum class Planted : uint8_t { Nothing, File, CutShort, Oversized, LinkToFile, DanglingLink, Fifo, Directory, Count };

[[noreturn]] void failed(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

// One folder for the whole run, emptied for every input and removed at exit.
struct Folder {
    Folder() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/velmo-registry-load-XXXXXX";
        if (!::mkdtemp(pattern.data())) failed("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& folder() {
    static const Folder made;
    return made.path;
}

void plant(Planted what, const std::string& at, std::string_view text, const std::string& outside) {
    switch (what) {
        case Planted::Nothing:
        case Planted::Count: break;
        case Planted::File: writeAll(at, text); break;
        case Planted::CutShort: writeAll(at, text.substr(0, text.size() / 2)); break;
        case Planted::Oversized: {
            writeAll(at, text);
            if (::truncate(at.c_str(), off_t(registry::kMaxFileBytes) + 1) != 0) failed("truncate failed");
            break;
        }
        case Planted::LinkToFile:
            if (::symlink(outside.c_str(), at.c_str()) != 0) failed("symlink failed");
            break;
        case Planted::DanglingLink:
            if (::symlink((outside + ".missing").c_str(), at.c_str()) != 0) failed("symlink failed");
            break;
        case Planted::Fifo:
            if (::mkfifo(at.c_str(), 0600) != 0) failed("mkfifo failed");
            break;
        case Planted::Directory:
            if (::mkdir(at.c_str(), 0700) != 0) failed("mkdir failed");
            break;
    }
}

Planted choose(uint8_t byte) { return Planted(byte % uint8_t(Planted::Count)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Planted atRegistry = choose(data[0]);
    const Planted atLock = choose(data[1]);
    const Planted atTemporary = choose(data[2]);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    if (::mkdir(folder().c_str(), 0700) != 0) failed("cannot make the folder");
    const std::string registryPath = folder() + "/registry.txt";
    const std::string outside = folder() + "/outside.txt";
    writeAll(outside, text);
    plant(atRegistry, registryPath, text, outside);
    // The lock and the temporary names hold no text of ours: the file kinds
    // there are empty files.
    plant(atLock, registryPath + ".lock", "", outside);
    plant(atTemporary, registryPath + ".tmp", "", outside);

    registry::Store store(registryPath);
    registry::Registry snapshot;
    const Status read = store.snapshot(snapshot);
    if (read != Status::Ok && store.lastError().empty()) failed("a failed read gave no reason");

    const Status wrote = store.transact([](registry::Registry& r) {
        if (Status s = r.createKey("HKLM\\Fuzz"); s != Status::Ok) return s;
        return r.setValue("HKLM\\Fuzz", "n", registry::Value::dword(7));
    });
    if (wrote != Status::Ok && store.lastError().empty()) failed("a failed write gave no reason");
    if (wrote == Status::Ok && read != Status::Ok) failed("wrote over a registry that could not be read");
    if (readAll(outside) != text) failed("wrote through a link");
    if (wrote == Status::Ok) {
        struct stat info {};
        if (::lstat(registryPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) failed("a write left no regular file");
        registry::Value value;
        registry::Store again(registryPath);
        if (again.queryValue("HKLM\\Fuzz", "n", value) != Status::Ok || value.asDword() != 7u)
            failed("the value written does not read back: " + again.lastError());
    }

    std::string aside;
    const Status set = store.setAsideUnreadable(aside);
    if (set == Status::Ok && !aside.empty()) {
        if (read == Status::Ok && wrote == Status::Ok) failed("set aside a file that reads");
        if (::access(aside.c_str(), F_OK) != 0 && ::faccessat(AT_FDCWD, aside.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
            failed("set aside, but nothing is there");
    }
    if (readAll(outside) != text) failed("wrote through a link");
    return 0;
}
