// The copy loops of the half-buffer exchange (see exchange.h).
//
// Dispatch level, the direction lock held; the adapter's buffer lock is taken
// only around a switch, so the adapter's processing of a half runs inside it
// and the copying outside. Never allocates, never waits.
#include "driver/usb/exchange.h"

#include "common/device_control.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/rtl.h"

namespace velmo {

namespace {

// Bytes in one device half-buffer now. The latency can change while the engine
// runs (a non-strict latency request does not restart it), so a cursor may
// find itself past the end of a half that became shorter: that half counts as
// complete, never as a huge remainder.
ULONG halfBytes(UsbStreamClient& adapter, HalfCursor& cursor) {
    const ULONG bytes = adapter.GetBufferFrames() * kDeviceFrameBytes;
    if (cursor.position > bytes) cursor.position = bytes;
    if (cursor.half > 1) cursor.half = 0;
    return bytes;
}

}  // namespace

void deliverCapture(UsbStreamClient& adapter, HalfCursor& cursor, const UCHAR* bytes, ULONG count) {
    const ULONG half = halfBytes(adapter, cursor);
    if (half == 0) return;  // no half-buffer to fill: nothing can be handed over
    while (count > 0) {
        const ULONG room = half - cursor.position;
        const ULONG chunk = room < count ? room : count;
        if (auto* target = static_cast<UCHAR*>(adapter.GetDeviceBuffer(kCapture, cursor.half)))
            RtlCopyMemory(target + cursor.position, bytes, chunk);
        bytes += chunk;
        count -= chunk;
        cursor.position += chunk;
        if (cursor.position == half) {
            adapter.LockBuffers();
            adapter.ProcessCaptureBuffer(cursor.half);
            adapter.SetClientHalf(kCapture, kDeviceClient, cursor.half);
            cursor.half = 1 - cursor.half;
            cursor.position = 0;
            adapter.UnlockBuffers();
        }
    }
}

void fillPlayback(UsbStreamClient& adapter, HalfCursor& cursor, UCHAR* bytes, ULONG count) {
    const ULONG half = halfBytes(adapter, cursor);
    if (half == 0) {
        RtlZeroMemory(bytes, count);  // nothing to play from: the bus gets silence
        return;
    }
    while (count > 0) {
        const ULONG room = half - cursor.position;
        const ULONG chunk = room < count ? room : count;
        if (const auto* source = static_cast<const UCHAR*>(adapter.GetDeviceBuffer(kPlayback, cursor.half)))
            RtlCopyMemory(bytes, source + cursor.position, chunk);
        else
            RtlZeroMemory(bytes, chunk);
        bytes += chunk;
        count -= chunk;
        cursor.position += chunk;
        if (cursor.position == half) {
            adapter.LockBuffers();
            cursor.half = 1 - cursor.half;
            adapter.FillPlaybackBuffer(cursor.half);
            adapter.BufferSwitched(kDeviceClient, cursor.half);
            cursor.position = 0;
            adapter.UnlockBuffers();
        }
    }
}

}  // namespace velmo
