// The built programs run as an adversary finds them: a velmowdm host and
// velmo, each started with the runtime and state directories a test gives,
// their output in files; raw connections to the host's socket. Every wait is
// bounded; whatever is started is ended by its pid.
//
// The programs are the ones built beside the tests, or those in
// $VELMO_PROGRAMS_DIR (an older build, to watch a test fail).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace hostile {

using namespace std::chrono_literals;

std::string velmoProgram();
std::string velmowdmProgram();

// This process's environment without VELMO_*, plus `set`.
std::vector<std::string> environment(const std::map<std::string, std::string>& set);

struct Result {
    int code = -1;  // -1: killed after the limit
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// Runs `program` to its end (killed after `limit`), output through files in `outputDir`.
Result run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& outputDir, std::chrono::milliseconds limit = 60s, uid_t asUser = uid_t(-1));

// Starts `program` in the background, output into NAME.out and NAME.err in
// `outputDir`: its pid, or 0. End it with endProgram().
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& outputDir, const std::string& name);
// Sends `signal` and reaps it: its exit code, or 128 + the signal.
int endProgram(pid_t pid, int signal);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
mode_t modeOf(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> linesOf(const std::string& text);

// A velmowdm host process for the life of the object; SIGTERM at the end.
class Host {
public:
    Host(const std::vector<std::string>& env, const std::string& outputDir, const std::string& name = "host");
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    pid_t pid() const { return pid_; }
    // Its "velmowdm: serving" line came (false if it ended first or 20 s passed).
    bool serving();
    // SIGTERM (or `signal`), then its exit code within `limit` (-1: killed).
    int stop(int signal = 15, std::chrono::milliseconds limit = 20s);
    // Its exit code if it ends within `limit`, else -1 (still running).
    int exitWithin(std::chrono::milliseconds limit);
    std::string out() const;
    std::string err() const;

private:
    std::string outFile_, errFile_;
    pid_t pid_ = 0;
    int code_ = -2;
};

// A connection to the socket at `path`, or -1.
int connectTo(const std::string& path);
// The 24-byte header of a list-interfaces request with `payloadLength`.
std::vector<uint8_t> listHeader(uint32_t payloadLength = 0, uint32_t requestId = 1);
bool sendAll(int fd, const std::vector<uint8_t>& bytes);
// Sends a list-interfaces request and reads the whole reply; false if none came within 10 s.
bool listOnce(int fd);

}  // namespace hostile
