// Fuzzes the registry file parser: any bytes must either parse or be refused
// with a line and a reason, never crash. What parses must print to a text
// that parses back to the same registry and prints the same again. Feeds the
// parser only; never touches a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/text_format.h"

namespace {

[[noreturn]] void failed(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s\n--- printed ---\n%s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    registry::Registry first;
    registry::ParseError error;
    if (registry::parseText(text, first, &error) != registry::Status::Ok) {
        if (error.message.empty()) failed("refused without a reason", std::string(text));
        return 0;
    }
    std::string printed = registry::printText(first);
    registry::Registry second;
    if (registry::parseText(printed, second, &error) != registry::Status::Ok)
        failed(("printed text does not parse: line " + std::to_string(error.line) + ": " + error.message).c_str(),
               printed);
    if (!(second == first)) failed("printed text parses to another registry", printed);
    if (registry::printText(second) != printed) failed("printing is not stable", printed);
    return 0;
}
