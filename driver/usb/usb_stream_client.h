// The seam between the USB layer and the adapter that owns it: the values the
// transfer sizing and the rate check before opening the streaming interfaces
// need, and the half-buffer exchange the isochronous engine drives. The
// adapter implements it (AdapterKovu derives from it; its IAdapterCommon
// operations of the same names are the overriders) and passes it to
// UsbKovu's constructor.
//
// GetCurrentRate and GetBufferFrames are called at passive level from UsbKovu
// operations the adapter already serialises with its mutex, and at dispatch
// level from the completion routines. Everything below them is called only from
// the completion routines, at dispatch level with the engine's direction lock
// held: FillPlaybackBuffer, ProcessCaptureBuffer, BufferSwitched and
// SetClientHalf between LockBuffers and UnlockBuffers. No operation may wait,
// take the adapter mutex or call back into the USB layer.
//
// The exchange operations have neutral defaults - no device buffers, nothing
// to mix - so a client that only sizes transfers (the USB layer's own tests)
// streams silence and hears nothing.
#pragma once

#include "platform/com/types.h"

class UsbStreamClient {
public:
    // The sampling rate the adapter runs at, in Hz.
    virtual ULONG GetCurrentRate() = 0;
    // Frames in one device half-buffer at that rate.
    virtual ULONG GetBufferFrames() = 0;

    // Start of the device side's half `half` of direction 0 (playback) or 1
    // (capture), GetBufferFrames x 8 bytes; null when there is none.
    virtual PVOID GetDeviceBuffer(ULONG, ULONG) { return nullptr; }
    // The adapter's buffer lock, taken around every half switch (inside the
    // direction lock, never the other way round).
    virtual void LockBuffers() {}
    virtual void UnlockBuffers() {}
    // The engine moved on to playback half `half`: mix into it now.
    virtual void FillPlaybackBuffer(ULONG) {}
    // Capture half `half` is complete: hand it to the clients.
    virtual void ProcessCaptureBuffer(ULONG) {}
    // Client `which` (0: the device side, playback) now uses half `half`.
    virtual void BufferSwitched(ULONG, ULONG) {}
    // Client `client` of `direction` now uses half `half`.
    virtual void SetClientHalf(ULONG, ULONG, ULONG) {}

    // One USB-MIDI event packet received on bulk IN for cable `cable`, from
    // the bulk IN completion at dispatch level (no engine lock held); it must
    // not wait.
    virtual void OnMidiInPacket(ULONG, const ULONG*) {}

protected:
    ~UsbStreamClient() = default;
};
