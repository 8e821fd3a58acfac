// Starting a built program that must not outlive the test that started it.
//
// A test process that dies without running its destructors (a sanitizer
// halting on its first report, a crash, a SIGKILL from the test driver)
// would otherwise leave a host behind, serving and polling its device,
// loading the machine for every test after it. The child is asked to be
// killed when the starting thread ends, so start hosts from the test's own
// thread (a fixture, a test body), never from a thread that ends before the
// host should.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmo::testing {

// The child's standard input, output and error: descriptors of the caller's,
// duplicated in the child (the caller keeps and closes its own).
struct StandardStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts `program` with `args` (without the program itself) and exactly the
// environment `env`, its signal mask empty and every signal at its default.
// The pid, or 0 when it could not start.
pid_t tiedSpawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                StandardStreams streams);

}  // namespace velmo::testing
