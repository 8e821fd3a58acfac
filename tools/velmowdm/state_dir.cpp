// The state directory's checks and lock; see state_dir.h.
#include "tools/velmowdm/state_dir.h"

#include "platform/registry/locked_file.h"
#include "platform/registry/store.h"

namespace velmowdm {

namespace {

// Works on the text alone: "/a/b/reg" gives "/a/b", "/reg" gives "/" rather than an empty string,
// and a bare "reg" gives ".", the current directory.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string stateLockPathFor(const std::string& registryPath) { return folderOf(registryPath) + "/velmowdm.lock"; }

bool takeStateDir(const std::string& registryPath, ipc::InstanceLock& lock, std::FILE* err) {
    std::string why;
    // The order matters: the folder must exist before it can be checked, and the lock file is
    // placed inside it, so both steps come before the lock. The first failure skips the rest and
    // leaves its reason in `why`.
    if (registry::file::makeParentDirectories(registryPath, why) != registry::Status::Ok ||
        registry::file::checkFolder(registryPath, why) != registry::Status::Ok) {
        std::fprintf(err, "velmowdm: the state directory cannot be used: %s\n", why.c_str());
        return false;
    }
    switch (lock.acquire(stateLockPathFor(registryPath), why)) {
        case ipc::InstanceLock::Result::Acquired: return true;
        case ipc::InstanceLock::Result::HeldElsewhere:
            std::fprintf(err,
                         "velmowdm: another velmowdm already uses the state directory %s; each host needs its own "
                         "(set VELMO_STATE_DIR)\n",
                         folderOf(registryPath).c_str());
            return false;
        // Leaves the switch for the shared message below, which prints the reason that acquire was
        // given `why` to fill.
        case ipc::InstanceLock::Result::Failed: break;
    }
    std::fprintf(err, "velmowdm: the state directory cannot be used: %s\n", why.c_str());
    return false;
}

void setAsideUnreadableRegistry(const std::string& registryPath, std::FILE* err) {
    registry::Store store(registryPath);
    std::string setAside;
    // Two outcomes print a line: a failed call, and a success that names a moved file. Neither
    // stops the caller, as the function returns nothing.
    if (store.setAsideUnreadable(setAside) != registry::Status::Ok) {
        // Nothing could be moved; the driver starts from the factory settings
        // and a save will say why it cannot write.
        std::fprintf(err, "velmowdm: the registry cannot be used (%s); starting from the factory settings\n",
                     store.lastError().c_str());
        return;
    }
    // An empty name after Ok means no file was moved, so there is nothing to report.
    if (setAside.empty()) return;
    std::fprintf(err,
                 "velmowdm: the registry %s could not be read (%s); starting from the factory settings, the "
                 "unreadable file is kept as %s\n",
                 registryPath.c_str(), store.lastError().c_str(), setAside.c_str());
}

}  // namespace velmowdm
