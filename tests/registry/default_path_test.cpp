// Where the registry file goes by default, from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/registry/default_path.h"

namespace registry {
namespace {

// Checks how the default registry path is chosen: the program's own directory variable wins, then
// the XDG state directory, then the home directory, and the result is empty when none of them can
// be used. A table feeds plain pointers to the function that takes its inputs as arguments, with
// null standing for an unset variable, so that part leaves the process environment alone. The
// second test goes through the real environment, where ScopedEnv sets or clears a variable and
// restores it at the end of the scope.
TEST(DefaultPath, FollowsTheEnvironmentInOrder) {
    struct Case {
        const char* velmo;
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/run/velmo", "/x", "/home/u", "/run/velmo/registry.txt"},
        {"/run/velmo/", nullptr, nullptr, "/run/velmo/registry.txt"},
        {"/", nullptr, nullptr, "/registry.txt"},
        {"relative/dir", nullptr, nullptr, "relative/dir/registry.txt"},  // our own variable: taken as given
        {"", "/state", "/home/u", "/state/velmo/registry.txt"},           // empty counts as unset
        {nullptr, "/state//", "/home/u", "/state/velmo/registry.txt"},
        {nullptr, "state", "/home/u", "/home/u/.local/state/velmo/registry.txt"},  // relative XDG value ignored
        {nullptr, "", "/home/u", "/home/u/.local/state/velmo/registry.txt"},
        {nullptr, nullptr, "/home/u/", "/home/u/.local/state/velmo/registry.txt"},
        {nullptr, nullptr, "", ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultPathFrom(c.velmo, c.xdg, c.home), c.expected)
            << (c.velmo ? c.velmo : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

// Sets a variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the text, because the setenv or unsetenv below may invalidate the pointer from
        // getenv. An empty optional means the variable was unset, which the destructor restores as
        // unset rather than as an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultPath, ReadsTheProcessEnvironment) {
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv xdg("XDG_STATE_HOME", nullptr);
    {
        ScopedEnv velmo("VELMO_STATE_DIR", "/tmp/velmo-state");
        EXPECT_EQ(defaultPath(), "/tmp/velmo-state/registry.txt");
    }
    // The inner override has ended, and with XDG cleared above only HOME is left to decide.
    ScopedEnv velmo("VELMO_STATE_DIR", nullptr);
    EXPECT_EQ(defaultPath(), "/home/tester/.local/state/velmo/registry.txt");
}

}  // namespace
}  // namespace registry
