// A C library that velmo loads only when a command needs it, and the
// functions it looks up in it by their published names. The library stays
// loaded for the life of the process (nothing is torn down under another
// thread); a failure is kept as one line for the command to say.
#pragma once

#include <dlfcn.h>

#include <string>

namespace velmo::cli {

class RuntimeLibrary {
public:
    explicit RuntimeLibrary(const char* name) : name_(name), handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            error_ = std::string("cannot load ") + name + (why ? std::string(": ") + why : std::string());
        }
    }

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // Sets `slot` to the function `symbol`; false (and the error) when the
    // library has none of that name.
    template <typename Function>
    bool resolve(const char* symbol, Function& slot) {
        void* found = handle_ ? ::dlsym(handle_, symbol) : nullptr;
        if (found == nullptr) {
            if (handle_) error_ = std::string(name_) + " has no " + symbol;
            return false;
        }
        slot = reinterpret_cast<Function>(found);
        return true;
    }

private:
    const char* name_;
    void* handle_;
    std::string error_;
};

}  // namespace velmo::cli
