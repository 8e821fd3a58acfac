// The in-process environment of velmo's commands; see velmo_rig.h.
#include "tests/velmo/velmo_rig.h"

#include <fstream>
#include <iterator>
#include <span>

#include "tools/velmo/app.h"

namespace velmo::testing {

uint64_t RigEnvironment::nowMs() { return uint64_t(km::clock().now() / km::kMillisecond); }

void RigEnvironment::sleepMs(uint32_t ms) {
    slept_ += ms;
    // Converted before multiplying, since a wait of 5000 ms is already 5,000,000,000 ns, more than
    // 32 bits hold.
    rig_.clock().advance(km::Nanoseconds(ms) * km::kMillisecond);
}

// Copies both streams before emptying them, so each run returns only its own output; slept_ is
// left to add up across runs.
RunResult RigEnvironment::take(int code) {
    RunResult result{code, out_.str(), err_.str()};
    out_.str("");
    err_.str("");
    return result;
}

RunResult VelmoRig::run(std::initializer_list<std::string_view> args) {
    // The span points into this vector, which must therefore outlive the call.
    const std::vector<std::string_view> list(args);
    const int code = cli::run(std::span<const std::string_view>(list), env_);
    return env_.take(code);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // "a\n\nb" gives "a", "", "b"; a final newline adds no empty line, and empty text gives none.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace velmo::testing
