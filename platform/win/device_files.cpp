// CreateFileA and DeviceIoControl: a handle around a link's file object, and
// one synchronous request on it. Any thread; nothing waits but the request.
#include <new>

#include "platform/win/device_file.h"
#include "platform/win/windows.h"

using win::detail::DeviceFile;

// Opens an existing device only: every other disposition is refused, and the access, share,
// security, flag and template arguments are ignored. The link's file is opened first, then wrapped
// in a DeviceFile and entered in the handle table.
HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD, HANDLE) {
    if (!fileName || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    win::KernelLink* link = win::kernelLink();
    // Zero means nothing is open yet. A failed insert and a bad_alloc both reach the cleanup
    // below, which closes the file only if create had set this.
    uint64_t file = 0;
    try {
        const NTSTATUS status = link->create(fileName, file);
        if (!NT_SUCCESS(status)) {
            SetLastError(win::errorForStatus(status));
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = win::detail::insertHandle(std::make_shared<DeviceFile>(link, file, fileName));
        if (handle) {
            SetLastError(ERROR_SUCCESS);
            return handle;
        }
    } catch (const std::bad_alloc&) {}
    if (file) link->close(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // The shared pointer keeps the DeviceFile object alive until this call returns, even if the
    // handle leaves the table meanwhile.
    std::shared_ptr<DeviceFile> file = win::detail::lookup<DeviceFile>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // With no overlapped form, the byte count has nowhere else to go, so its pointer is required.
    // A null buffer passes only with size 0.
    if (!bytesReturned || (!inBuffer && inBufferSize) || (!outBuffer && outBufferSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::span<const uint8_t> input(static_cast<const uint8_t*>(inBuffer), inBuffer ? inBufferSize : 0);
    const std::span<uint8_t> output(static_cast<uint8_t*>(outBuffer), outBuffer ? outBufferSize : 0);
    uint32_t bytes = 0;
    const NTSTATUS status = file->link->deviceControl(file->file, ioControlCode, input, output, bytes);
    *bytesReturned = bytes;
    // The count has been stored by now, so a failed request reports its bytes too.
    if (!NT_SUCCESS(status)) {
        SetLastError(win::errorForStatus(status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
