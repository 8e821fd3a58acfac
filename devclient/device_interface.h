// CDeviceInterface: the one user-mode access path to the velmowdm driver. It
// finds the driver's topology filter by the name of its driver service, opens
// it, and turns each method into one synchronous IOCTL_KS_PROPERTY request of
// KSPROPSETID_DeviceControl (the records are in common/device_control.h).
//
// Callers: the ASIO driver, the control panel and the velmo command line. The
// class holds no lock; the owner serialises use of one instance, from any
// thread. It never sends a request on a closed object, never retries, and
// never reopens by itself: following removal and arrival is the owner's job.
// Every method returns true when the driver accepted the request.
#pragma once

#include <cstdint>

#include "common/device_control.h"
#include "devclient/request_table.h"
#include "platform/win/windows.h"

class CDeviceInterface {
public:
    CDeviceInterface();
    virtual ~CDeviceInterface();
    // One handle, one owner: a copy would close it twice.
    CDeviceInterface(const CDeviceInterface&) = delete;
    CDeviceInterface& operator=(const CDeviceInterface&) = delete;

    // Finds the present topology filter whose driver service is `serviceName`
    // (compared without regard to case) and opens it. An open object is closed
    // first. True when the new handle is valid.
    bool OpenDevice(const char* serviceName);
    void CloseDevice();
    bool IsOpen() const;
    // For handle-type device notifications.
    HANDLE GetHandle() const { return handle_; }

    // Settings and status. The blocks are the caller's; they are written only
    // when the request succeeds.
    bool GetSettings(velmo::DeviceSettingsBlock* block);
    bool SetSettings(const velmo::DeviceSettingsBlock* block);
    bool SaveSettings();
    bool GetStatus(velmo::DeviceStatusBlock* block);

    // Outputs marked "zeroed" below read 0 (or null) after any failure.
    bool GetBufferFrames(ULONG* frames);  // zeroed, even when not open
    bool GetLatencySetting(ULONG* code);  // zeroed, even when not open
    bool SetLatencySetting(ULONG code, ULONG strict);
    bool SetDeviceSampleRate(ULONG rate);
    bool IsAsioClientActive(ULONG* busy);  // zeroed once open
    bool GetDeviceIds(ULONG* vendorId, ULONG* productId, ULONG* release);
    bool IsDfuMode(ULONG* dfu);  // zeroed once open; 1 when only the firmware-update interface shows

    // The ASIO driver's buffers and events.
    bool SetClientEvent(ULONG enable, ULONG kind, HANDLE event);
    bool SetBufferIndex(ULONG selector, ULONG half);
    bool ClearClientCapture(ULONG client, ULONG channel);
    bool ClearAllBuffers();
    bool SetAsioBuffer(ULONG isInput, ULONG channel, ULONG half, ULONG stride, void* address);
    bool SetAsioRunState(ULONG run, ULONG outputMask, ULONG inputMask);
    // *size: the size wanted in, the pool's actual size out. *address zeroed once open.
    bool MapSharedBuffer(void** address, ULONG* size);
    bool UnmapSharedBuffer(void* address);
    bool SetOutputReady(ULONG value);

    // Firmware update: each method is one request of the USB DFU 1.1 class (or
    // one of the device's own data-less commands) on the firmware-update interface.
    bool DfuCommandF0();
    bool DfuCommandF1();
    bool DfuCommandF2();
    bool DfuCommandF3();
    bool DfuCommandF5();
    bool DfuCommandF6();
    bool DfuDetach();  // detach timeout 0
    bool DfuGetState(ULONG* state);
    bool DfuGetStatus(ULONG* status, ULONG* state, ULONG* pollTimeout, ULONG* stringIndex);
    bool DfuClearStatus();
    bool DfuAbort();
    // At most kDfuBlockBytes; a longer block is refused without a request.
    bool DfuDownload(ULONG block, const void* data, ULONG length);
    // *length: the capacity of `buffer` in, the bytes received out. When the
    // driver reports more than the capacity nothing is copied and the call fails.
    bool DfuUpload(ULONG block, void* buffer, ULONG* length);

    static constexpr ULONG kDfuBlockBytes = sizeof(velmo::DfuRecord::data);

private:
    bool FindDevice(const char* serviceName, HDEVINFO* set, SP_DEVINFO_DATA* device);
    bool GetDevicePath(HDEVINFO set, SP_DEVINFO_DATA* device, PSP_DEVICE_INTERFACE_DETAIL_DATA_A* detail);

    // One property request: the 24-byte header as input, `value` (the record
    // or block of the request's row, id word already in place) as the output
    // buffer. False when not open or when the driver refuses.
    bool Send(devclient::Request request, void* value);
    bool SendDfuCommand(devclient::Request request);

    HANDLE handle_;
};
