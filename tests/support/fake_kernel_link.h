// A KernelLink that is a table: the interfaces it publishes, and what every
// device control answers. For the user-mode services' own tests, where the
// kernel's side is not the subject (two drivers' devices, a device whose
// service cannot be read). Records what reached it.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/win/kernel_link.h"

namespace velmo::testing {

class FakeKernelLink final : public win::KernelLink {
public:
    std::vector<win::PublishedInterface> interfaces;
    NTSTATUS listStatus = STATUS_SUCCESS;
    NTSTATUS controlStatus = STATUS_SUCCESS;
    std::vector<uint8_t> controlOutput;  // copied out, as far as the buffer goes

    std::vector<std::string> creates;  // paths opened
    std::vector<uint64_t> closes;
    std::map<uint64_t, std::string> open;

    NTSTATUS listInterfaces(const GUID* category, std::vector<win::PublishedInterface>& out) override {
        out.clear();
        for (const win::PublishedInterface& entry : interfaces)
            if (!category || entry.category == *category) out.push_back(entry);
        return listStatus;
    }
    NTSTATUS create(const std::string& symbolicLink, uint64_t& file) override {
        for (const win::PublishedInterface& entry : interfaces) {
            if (entry.symbolicLink != symbolicLink) continue;
            creates.push_back(symbolicLink);
            file = next_++;
            open[file] = symbolicLink;
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS deviceControl(uint64_t file, uint32_t, std::span<const uint8_t>, std::span<uint8_t> output,
                           uint32_t& bytesReturned) override {
        bytesReturned = 0;
        if (!open.count(file)) return STATUS_INVALID_HANDLE;
        const size_t n = std::min(output.size(), controlOutput.size());
        std::copy_n(controlOutput.begin(), n, output.begin());
        bytesReturned = uint32_t(n);
        return controlStatus;
    }
    NTSTATUS close(uint64_t file) override {
        if (!open.erase(file)) return STATUS_INVALID_HANDLE;
        closes.push_back(file);
        return STATUS_SUCCESS;
    }

private:
    uint64_t next_ = 1;
};

// Installs a link for the scope of a test.
class LinkScope {
public:
    explicit LinkScope(win::KernelLink& link) { win::installKernelLink(&link); }
    ~LinkScope() { win::installKernelLink(nullptr); }
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;
};

}  // namespace velmo::testing
