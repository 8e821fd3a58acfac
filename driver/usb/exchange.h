// The byte exchange between isochronous transfer buffers and the adapter's
// device half-buffers: where in which half the next byte goes, and the half
// switches with the adapter's calls that go with them. Only the copy loop and
// its arithmetic live here; the engine decides what is exchanged and when.
//
// Called from the isochronous completion routines at dispatch level with that
// direction's lock held (so one cursor is never used by two processors at
// once); takes the adapter's buffer lock around each switch. Never allocates,
// never waits.
#pragma once

#include "driver/common/sample_format.h"  // kDeviceFrameBytes: the halves hold device frames
#include "platform/com/types.h"

class UsbStreamClient;

namespace velmo {

// One direction's place in the adapter's double buffer: the byte offset within
// the current half and which half (0 or 1) that is. Both start at zero.
struct HalfCursor {
    ULONG position = 0;
    ULONG half = 0;
};

// Delivers `count` captured bytes into the adapter's capture halves from the
// cursor on. Each half that fills is handed over at once (ProcessCaptureBuffer,
// then the device side moves to the other half), even when no byte follows.
void deliverCapture(UsbStreamClient& adapter, HalfCursor& cursor, const UCHAR* bytes, ULONG count);

// Fills `count` bytes for the bus from the adapter's playback halves from the
// cursor on. Each half that is used up is left at once: the adapter mixes the
// other half (FillPlaybackBuffer) and the device side moves to it.
void fillPlayback(UsbStreamClient& adapter, HalfCursor& cursor, UCHAR* bytes, ULONG count);

}  // namespace velmo
