// A device file as the handle table holds it: the link it was opened
// through, that link's file id and the path it was opened by (which
// device-change notifications for the handle go by). Shared by CreateFileA, DeviceIoControl
// and CloseHandle.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/handle_table.h"
#include "platform/win/kernel_link.h"

namespace win::detail {

struct DeviceFile final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::DeviceFile;
    DeviceFile(KernelLink* l, uint64_t f, std::string p) : HandleObject(kKind), link(l), file(f), path(std::move(p)) {}
    KernelLink* const link;
    const uint64_t file;
    const std::string path;
};

}  // namespace win::detail
