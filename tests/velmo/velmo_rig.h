// velmo's commands run in this process against the client rig: the real
// driver on the simulated device, the device's manual clock standing in for
// the wall clock (a wait advances it), the output captured.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/client_rig.h"
#include "tests/support/scratch_dir.h"
#include "tools/velmo/environment.h"

namespace velmo::testing {

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

class RigEnvironment final : public cli::Environment {
public:
    explicit RigEnvironment(Rig& rig) : rig_(rig) {}
    std::ostream& out() override { return out_; }
    std::ostream& err() override { return err_; }
    bool errIsTerminal() override { return false; }
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    std::string hostLocation() override { return "in this process"; }

    RunResult take(int code);
    uint64_t sleptMs() const { return slept_; }

private:
    Rig& rig_;
    std::ostringstream out_;
    std::ostringstream err_;
    uint64_t slept_ = 0;
};

class VelmoRig {
public:
    explicit VelmoRig(device::Config config = {}) : client_(std::move(config)), env_(client_.rig()) {}

    RunResult run(std::initializer_list<std::string_view> args);
    ClientRig& client() { return client_; }
    device::SimulatedDevice& device() { return client_.device(); }
    RigEnvironment& env() { return env_; }

private:
    ClientRig client_;
    RigEnvironment env_;
};

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Lines of a command's output.
std::vector<std::string> lines(const std::string& text);

}  // namespace velmo::testing
