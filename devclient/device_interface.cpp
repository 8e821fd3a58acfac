// CDeviceInterface: finding and opening the driver's topology filter, and one
// property request per method. The id, verb and value of every request come
// from request_table.h; each method below only places the fields it sends and
// copies back the ones it reads.
//
// Synchronous in the caller's thread; no lock, no retry, no reopening.
#include "devclient/device_interface.h"

#include <cstring>

#include "platform/ks/ks.h"

using devclient::Request;

namespace {

// A fixed locale for comparing service names, so the match doesn't depend on the user's regional
// settings.
constexpr LCID kLocaleEnglishUs = 1033;
constexpr DWORD kServiceNameBytes = 128;

// SetupDiGetClassDevsA reports failure as INVALID_HANDLE_VALUE rather than null, so a plain null
// test would miss it.
bool validSet(HDEVINFO set) { return set != INVALID_HANDLE_VALUE && set != nullptr; }

// Value-initialised, so words a method doesn't set go out as 0 and no stack contents reach the
// driver.
velmo::DeviceControlRecord newRecord(Request request) {
    velmo::DeviceControlRecord record{};
    record.id = devclient::row(request).id;
    return record;
}

// As newRecord, for the larger firmware-update record. The 64 data bytes start as 0 too, so a
// short block goes out padded with zeros.
velmo::DfuRecord newDfuRecord(Request request) {
    velmo::DfuRecord record{};
    record.id = devclient::row(request).id;
    return record;
}

// Going through uintptr_t zero-extends a 32-bit pointer, so the upper half of the 64-bit field is
// 0 in a 32-bit caller.
uint64_t addressOf(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }

}  // namespace

// Starts closed: until OpenDevice succeeds, IsOpen is false and Send refuses requests.
CDeviceInterface::CDeviceInterface() : handle_(INVALID_HANDLE_VALUE) {}

CDeviceInterface::~CDeviceInterface() { CloseDevice(); }

// Lifecycle ----------------------------------------------------------------------------

bool CDeviceInterface::OpenDevice(const char* serviceName) {
    // Reopening must not leak the handle held so far.
    CloseDevice();
    // Tested after CloseDevice, so a null name also leaves the object closed.
    if (serviceName == nullptr) return false;

    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    // On false FindDevice has already destroyed its set, so there is nothing to release here. On
    // true the set belongs to this method.
    if (!FindDevice(serviceName, &set, &device)) return false;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
    const bool havePath = GetDevicePath(set, &device, &detail);
    // The detail block holds its own copy of the path, so the set can go now. Doing this before
    // testing havePath releases it on both outcomes.
    SetupDiDestroyDeviceInfoList(set);
    if (!havePath) return false;

    // Sharing for read and write lets other handles to the filter stay open beside this one.
    // Without FILE_FLAG_OVERLAPPED the handle is synchronous, which Send relies on when it passes
    // no OVERLAPPED.
    handle_ = CreateFileA(detail->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
    // The path has served its purpose whether or not the open succeeded.
    LocalFree(detail);
    // A failed CreateFileA has stored INVALID_HANDLE_VALUE in handle_, so the object already reads
    // as closed and needs no cleanup.
    return IsOpen();
}

void CDeviceInterface::CloseDevice() {
    // Makes closing repeatable: OpenDevice and the destructor both call this without knowing
    // whether a handle is held.
    if (!IsOpen()) return;
    CloseHandle(handle_);
    // Without this reset, a later call would close the same handle value again, which by then may
    // belong to another object in the process.
    handle_ = INVALID_HANDLE_VALUE;
}

// Null never comes from CreateFileA, but a request on it must not go out either.
bool CDeviceInterface::IsOpen() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

// The first present topology device whose driver service matches. A device
// whose service cannot be read ends the search: the set is not trusted past it.
bool CDeviceInterface::FindDevice(const char* serviceName, HDEVINFO* set, SP_DEVINFO_DATA* device) {
    // KSCATEGORY_TOPOLOGY is an interface class, hence DIGCF_DEVICEINTERFACE; DIGCF_PRESENT drops
    // devices that are installed but not connected.
    HDEVINFO all = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (!validSet(all)) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info{};
        // SetupAPI checks cbSize and rejects the structure if it isn't set before the call.
        info.cbSize = sizeof info;
        // The normal way out when no device matches: the enumeration fails once index passes the
        // last device.
        if (!SetupDiEnumDeviceInfo(all, index, &info)) break;
        char service[kServiceNameBytes] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(all, &info, SPDRP_SERVICE, nullptr, reinterpret_cast<PBYTE>(service),
                                               sizeof service, nullptr))
            break;
        // A name that fills the buffer carries no terminator of its own.
        const int length = static_cast<int>(strnlen(service, sizeof service));
        // The service name is passed with its measured length, and -1 marks serviceName as
        // null-terminated. Case is ignored, so "velmodrv" matches "VELMODRV".
        if (CompareStringA(kLocaleEnglishUs, NORM_IGNORECASE, service, length, serviceName, -1) == CSTR_EQUAL) {
            *set = all;
            *device = info;
            // The set stays alive and passes to the caller, who must destroy it. The device data
            // has meaning only together with that set.
            return true;
        }
    }
    // Reached with no match, whether the list ran out or a service could not be read. The out
    // parameters are left untouched.
    SetupDiDestroyDeviceInfoList(all);
    return false;
}

// The symbolic link of the device's first topology interface, in a zeroed
// block from LocalAlloc that the caller frees with LocalFree. Read from the
// set the device was found in: enumerating again would ask the kernel a
// second time (over the host's socket, a connection of its own) for what the
// set already holds.
bool CDeviceInterface::GetDevicePath(HDEVINFO set, SP_DEVINFO_DATA* device,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A* detail) {
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    DWORD detailSize = 0;
    // The first detail call is a size query: with no buffer it is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER and fill detailSize, hence the negation. The && order matters,
    // since GetLastError must be read straight after that call.
    bool ok = SetupDiEnumDeviceInterfaces(set, device, &KSCATEGORY_TOPOLOGY, 0, &interfaceData) &&
              !SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &detailSize, nullptr) &&
              GetLastError() == ERROR_INSUFFICIENT_BUFFER && detailSize != 0;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A block = nullptr;
    if (ok) {
        // The size comes from the query because the path is a variable-length string running past
        // the end of the declared structure.
        block = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LMEM_ZEROINIT, detailSize));
        ok = block != nullptr;
    }
    if (ok) {
        // cbSize is the size of the fixed structure, not of the allocation; SetupAPI refuses the
        // call if detailSize is put here.
        block->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        ok = SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, block, detailSize, nullptr, nullptr) != 0;
    }
    // The shared exit for each failure above. block is null if the failure came before or in the
    // allocation, and *detail is not written.
    if (!ok) {
        if (block != nullptr) LocalFree(block);
        return false;
    }
    *detail = block;
    return true;
}

// Sending -------------------------------------------------------------------------------

bool CDeviceInterface::Send(Request request, void* value) {
    // The common guard: methods that don't test IsOpen themselves rely on it to fail on a closed
    // device.
    if (!IsOpen()) return false;
    // The row decides the property id, the verb and how many bytes of value are exchanged. The
    // caller's object must therefore be of the type that row names, because value is untyped and a
    // smaller object would be overrun.
    const devclient::RequestRow& row = devclient::row(request);
    KSPROPERTY property{KSPROPSETID_DeviceControl, row.id, row.verb};
    DWORD returned = 0;
    // The KS convention puts the property header in the input buffer and the value in the output
    // buffer, for sets as well as gets. The byte count must be supplied because no OVERLAPPED is
    // given.
    return DeviceIoControl(handle_, IOCTL_KS_PROPERTY, &property, sizeof property, value,
                           devclient::valueSize(row.value), &returned, nullptr) != 0;
}

// For requests without arguments: the record carries its id and zeros, and any reply in it is
// dropped.
bool CDeviceInterface::SendDfuCommand(Request request) {
    velmo::DfuRecord record = newDfuRecord(request);
    return Send(request, &record);
}

// Settings and status ------------------------------------------------------------------
// The blocks travel as a copy so that a failed request cannot leave half a
// reply in the caller's block.

bool CDeviceInterface::GetSettings(velmo::DeviceSettingsBlock* block) {
    if (block == nullptr) return false;
    velmo::DeviceSettingsBlock value = *block;
    if (!Send(Request::GetSettings, &value)) return false;
    *block = value;
    return true;
}

bool CDeviceInterface::SetSettings(const velmo::DeviceSettingsBlock* block) {
    if (block == nullptr) return false;
    // Send takes a non-const pointer, so the copy also keeps the caller's const block out of the
    // driver's reach.
    velmo::DeviceSettingsBlock value = *block;
    return Send(Request::SetSettings, &value);
}

// Sends no settings block, so unsent edits in a caller's block are not part of the request; pass
// them through SetSettings first.
bool CDeviceInterface::SaveSettings() {
    velmo::DeviceControlRecord record = newRecord(Request::SaveSettings);
    return Send(Request::SaveSettings, &record);
}

// The driver leaves the status words alone for a device that has none, so the
// caller's words go out and stay.
bool CDeviceInterface::GetStatus(velmo::DeviceStatusBlock* block) {
    if (block == nullptr) return false;
    velmo::DeviceStatusBlock value = *block;
    if (!Send(Request::GetStatus, &value)) return false;
    *block = value;
    return true;
}

// Single values ---------------------------------------------------------------------------

bool CDeviceInterface::GetBufferFrames(ULONG* frames) {
    if (frames == nullptr) return false;
    *frames = 0;
    // The result is cleared before sending, so a failed request, including one on a closed device,
    // leaves 0 rather than a stale count.
    velmo::DeviceControlRecord record = newRecord(Request::GetBufferFrames);
    if (!Send(Request::GetBufferFrames, &record)) return false;
    *frames = record.word8;
    return true;
}

bool CDeviceInterface::GetLatencySetting(ULONG* code) {
    if (code == nullptr) return false;
    *code = 0;
    velmo::DeviceControlRecord record = newRecord(Request::GetLatencySetting);
    if (!Send(Request::GetLatencySetting, &record)) return false;
    *code = record.word8;
    return true;
}

bool CDeviceInterface::SetLatencySetting(ULONG code, ULONG strict) {
    velmo::DeviceControlRecord record = newRecord(Request::SetLatencySetting);
    record.word8 = code;
    // Passed through unchanged beside the code; nothing here checks either value.
    record.word12 = strict;
    return Send(Request::SetLatencySetting, &record);
}

bool CDeviceInterface::SetDeviceSampleRate(ULONG rate) {
    velmo::DeviceControlRecord record = newRecord(Request::SetDeviceSampleRate);
    // The rate travels in word12, unlike the latency code, which uses word8.
    record.word12 = rate;
    return Send(Request::SetDeviceSampleRate, &record);
}

bool CDeviceInterface::IsAsioClientActive(ULONG* busy) {
    // Tested before *busy is cleared, so on a closed device the caller's value stays as it was. A
    // request that fails later leaves 0.
    if (!IsOpen() || busy == nullptr) return false;
    *busy = 0;
    velmo::DeviceControlRecord record = newRecord(Request::IsAsioClientActive);
    if (!Send(Request::IsAsioClientActive, &record)) return false;
    *busy = record.word8;
    return true;
}

bool CDeviceInterface::GetDeviceIds(ULONG* vendorId, ULONG* productId, ULONG* release) {
    // All three results are required. They are written together after success, so a failure leaves
    // them unchanged, and release comes back in word4, ahead of the other two.
    if (vendorId == nullptr || productId == nullptr || release == nullptr) return false;
    velmo::DeviceControlRecord record = newRecord(Request::GetDeviceIds);
    if (!Send(Request::GetDeviceIds, &record)) return false;
    *vendorId = record.word8;
    *productId = record.word12;
    *release = record.word4;
    return true;
}

bool CDeviceInterface::IsDfuMode(ULONG* dfu) {
    if (!IsOpen() || dfu == nullptr) return false;
    *dfu = 0;
    velmo::DeviceControlRecord record = newRecord(Request::IsDfuMode);
    // On failure *dfu stays 0, so the return value is needed to tell "not in this mode" from "not
    // known". After success just the value 1 counts as yes; a reply of 2 gives 0.
    if (!Send(Request::IsDfuMode, &record)) return false;
    *dfu = record.word8 == 1 ? 1 : 0;
    return true;
}

// ASIO buffers and events ---------------------------------------------------------------------

bool CDeviceInterface::SetClientEvent(ULONG enable, ULONG kind, HANDLE event) {
    velmo::DeviceControlRecord record = newRecord(Request::SetClientEvent);
    // Any nonzero enable becomes 1.
    record.word8 = enable != 0 ? 1 : 0;
    record.word12 = kind;
    // The handle is split over word16 and word20, low half first: 0x100000002 gives word16 = 2 and
    // word20 = 1.
    record.setHandle(addressOf(event));
    return Send(Request::SetClientEvent, &record);
}

bool CDeviceInterface::SetBufferIndex(ULONG selector, ULONG half) {
    velmo::DeviceControlRecord record = newRecord(Request::SetBufferIndex);
    record.word8 = selector;
    record.word12 = half;
    return Send(Request::SetBufferIndex, &record);
}

bool CDeviceInterface::ClearClientCapture(ULONG client, ULONG channel) {
    velmo::DeviceControlRecord record = newRecord(Request::ClearClientCapture);
    record.word8 = client;
    record.word12 = channel;
    return Send(Request::ClearClientCapture, &record);
}

bool CDeviceInterface::ClearAllBuffers() {
    velmo::DeviceControlRecord record = newRecord(Request::ClearAllBuffers);
    return Send(Request::ClearAllBuffers, &record);
}

bool CDeviceInterface::SetAsioBuffer(ULONG isInput, ULONG channel, ULONG half, ULONG stride, void* address) {
    velmo::DeviceControlRecord record = newRecord(Request::SetAsioBuffer);
    record.word8 = isInput;
    record.word12 = channel;
    // Here word16 and word20 are two separate numbers, not the halves of a handle as in
    // SetClientEvent.
    record.word16 = half;
    record.word20 = stride;
    record.address = addressOf(address);
    return Send(Request::SetAsioBuffer, &record);
}

bool CDeviceInterface::SetAsioRunState(ULONG run, ULONG outputMask, ULONG inputMask) {
    velmo::DeviceControlRecord record = newRecord(Request::SetAsioRunState);
    record.word8 = run;
    // The output mask goes in word12 and the input mask in word16; swapping them would still send
    // a well-formed request.
    record.word12 = outputMask;
    record.word16 = inputMask;
    return Send(Request::SetAsioRunState, &record);
}

bool CDeviceInterface::MapSharedBuffer(void** address, ULONG* size) {
    if (!IsOpen() || address == nullptr || size == nullptr) return false;
    *address = nullptr;
    velmo::DeviceControlRecord record = newRecord(Request::MapSharedBuffer);
    // *size works both ways: the caller's value goes out, and the reply's size replaces it on
    // success. After a failed request *address is null and *size is unchanged.
    record.word12 = *size;
    if (!Send(Request::MapSharedBuffer, &record)) return false;
    *address = reinterpret_cast<void*>(static_cast<uintptr_t>(record.address));
    *size = record.word12;
    return true;
}

bool CDeviceInterface::UnmapSharedBuffer(void* address) {
    velmo::DeviceControlRecord record = newRecord(Request::UnmapSharedBuffer);
    // Identifies the mapping by address alone, so pass the pointer MapSharedBuffer returned; no
    // size is sent.
    record.address = addressOf(address);
    return Send(Request::UnmapSharedBuffer, &record);
}

bool CDeviceInterface::SetOutputReady(ULONG value) {
    velmo::DeviceControlRecord record = newRecord(Request::SetOutputReady);
    record.word12 = value;
    return Send(Request::SetOutputReady, &record);
}

// Firmware update ---------------------------------------------------------------------------

bool CDeviceInterface::DfuCommandF0() { return SendDfuCommand(Request::DfuCommandF0); }
bool CDeviceInterface::DfuCommandF1() { return SendDfuCommand(Request::DfuCommandF1); }
bool CDeviceInterface::DfuCommandF2() { return SendDfuCommand(Request::DfuCommandF2); }
bool CDeviceInterface::DfuCommandF3() { return SendDfuCommand(Request::DfuCommandF3); }
bool CDeviceInterface::DfuCommandF5() { return SendDfuCommand(Request::DfuCommandF5); }
bool CDeviceInterface::DfuCommandF6() { return SendDfuCommand(Request::DfuCommandF6); }
// The record's detach timeout stays 0: the device leaves the bus by itself.
bool CDeviceInterface::DfuDetach() { return SendDfuCommand(Request::DfuDetach); }
bool CDeviceInterface::DfuClearStatus() { return SendDfuCommand(Request::DfuClearStatus); }
bool CDeviceInterface::DfuAbort() { return SendDfuCommand(Request::DfuAbort); }

bool CDeviceInterface::DfuGetState(ULONG* state) {
    if (state == nullptr) return false;
    velmo::DfuRecord record = newDfuRecord(Request::DfuGetState);
    // *state is not cleared beforehand, so it keeps the caller's value if the request fails.
    if (!Send(Request::DfuGetState, &record)) return false;
    *state = record.reply4;
    return true;
}

bool CDeviceInterface::DfuGetStatus(ULONG* status, ULONG* state, ULONG* pollTimeout, ULONG* stringIndex) {
    // Checked before sending, so a missing pointer costs no device request.
    if (status == nullptr || state == nullptr || pollTimeout == nullptr || stringIndex == nullptr) return false;
    velmo::DfuRecord record = newDfuRecord(Request::DfuGetStatus);
    if (!Send(Request::DfuGetStatus, &record)) return false;
    *status = record.reply4;
    *state = record.state8;
    *pollTimeout = record.timeout12;
    *stringIndex = record.string16;
    return true;
}

bool CDeviceInterface::DfuDownload(ULONG block, const void* data, ULONG length) {
    // Bounds the copy into the record's data array. A length of 0 is valid, even with null data:
    // in DFU an empty download block marks the end of the image.
    if (length > kDfuBlockBytes || (length != 0 && data == nullptr)) return false;
    velmo::DfuRecord record = newDfuRecord(Request::DfuDownload);
    record.block20 = block;
    record.length24 = length;
    // Skipped for an empty block because memcpy must not be given a null pointer, even for 0
    // bytes.
    if (length != 0) std::memcpy(record.data, data, length);
    return Send(Request::DfuDownload, &record);
}

bool CDeviceInterface::DfuUpload(ULONG block, void* buffer, ULONG* length) {
    if (buffer == nullptr || length == nullptr) return false;
    velmo::DfuRecord record = newDfuRecord(Request::DfuUpload);
    record.block20 = block;
    // The caller's capacity goes out as the requested length, and the driver overwrites the same
    // field with the count received.
    record.length24 = *length;
    if (!Send(Request::DfuUpload, &record)) return false;
    const ULONG received = record.length24;
    // More than the caller can hold (or than a record carries): nothing is taken.
    if (received > *length || received > kDfuBlockBytes) return false;
    // A short block is a success: with a capacity of 64 and 10 bytes received, 10 are copied,
    // *length becomes 10 and the rest of the buffer is untouched.
    std::memcpy(buffer, record.data, received);
    *length = received;
    return true;
}
