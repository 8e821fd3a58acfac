// A fresh folder for one test's files, under TMPDIR (or /tmp), mode 0700,
// removed with everything in it when the object goes. A folder that cannot be
// made fails the test that asked for it (path() is then empty). Sockets are
// made in it too, so a TMPDIR too long for a socket's path is passed over.
#pragma once

#include <string>
#include <vector>

namespace velmo::testing {

class ScratchDir {
public:
    // `tag` names the folder ("velmo-TAG-XXXXXX"), so a leftover says whose it was.
    explicit ScratchDir(const std::string& tag = "test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The names of what is in it now, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

}  // namespace velmo::testing
