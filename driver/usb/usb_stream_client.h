// The seam between the USB layer and the adapter that owns it: the two values
// the transfer sizing and the rate check before opening the streaming
// interfaces need. The adapter implements it (AdapterKovu derives from it, or
// hands a member that forwards) and passes it to UsbKovu's constructor.
//
// Called at passive level, from UsbKovu operations the adapter already
// serialises with its mutex: an implementation must not take that mutex, and
// must not call back into the USB layer.
#pragma once

#include "platform/com/types.h"

class UsbStreamClient {
public:
    // The sampling rate the adapter runs at, in Hz.
    virtual ULONG GetCurrentRate() = 0;
    // Frames in one device half-buffer at that rate.
    virtual ULONG GetBufferFrames() = 0;

protected:
    ~UsbStreamClient() = default;
};
