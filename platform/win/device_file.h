// A device file as the handle table holds it: the link it was opened
// through and that link's file id. Shared by CreateFileA, DeviceIoControl
// and CloseHandle.
#pragma once

#include <cstdint>

#include "platform/win/handle_table.h"
#include "platform/win/kernel_link.h"

namespace win::detail {

struct DeviceFile final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::DeviceFile;
    DeviceFile(KernelLink* l, uint64_t f) : HandleObject(kKind), link(l), file(f) {}
    KernelLink* const link;
    const uint64_t file;
};

}  // namespace win::detail
