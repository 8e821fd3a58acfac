// The bulk MIDI transport's records: one BulkTransferSet per direction, each
// with four BulkTransfers (a request packet, a 128-byte URB and a slice of the
// set's data buffer). OUT slices hold one event packet (4 bytes), IN slices one
// maximum packet of the bulk IN pipe.
//
// Sets are created and freed at passive level by UsbDevice's MIDI start and
// stop; while they live, the completion routines and the send timer use them
// at dispatch level. The outstanding count and the busy flags are changed only
// with interlocked operations. Nothing here allocates on its own.
#pragma once

#include <atomic>

#include "platform/km/dispatcher.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/usb/urb.h"

class UsbDevice;

namespace velmo {

inline constexpr ULONG kBulkTransfersPerSet = 4;
inline constexpr ULONG kBulkUrbBytes = 128;
// One USB-MIDI event packet: the cable in the high nibble of byte 0.
inline constexpr ULONG kMidiEventBytes = 4;
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) <= kBulkUrbBytes, "a bulk URB fits its 128 bytes");

enum class BulkDirection : ULONG { Out = 0, In = 1 };

struct BulkTransferSet;

struct BulkTransfer : km::PoolObject {
    BulkTransferSet* set = nullptr;
    // OUT only: 1 from the moment the send timer claims the transfer until
    // its completion (or its refusal).
    LONG busy = 0;
    ULONG index = 0;
    PIRP irp = nullptr;  // owned
    PURB urb = nullptr;  // owned, kBulkUrbBytes
    PUCHAR slice = nullptr;
    ULONG sliceBytes = 0;
    // The thread handing the packet to the bus right now (its token shifted
    // left by one), else 0; the low bit says the bus completed the packet on
    // that thread before IoCallDriver returned, which is how it refuses one.
    std::atomic<ULONG_PTR> submission{0};
};

struct BulkTransferSet : km::PoolObject {
    BulkDirection direction = BulkDirection::Out;
    // Transfers handed to the bus and not yet retired (IN) or finished (OUT).
    // Counted before each hand-over, so a completion on another processor can
    // never take it below the truth.
    LONG outstanding = 0;
    KEVENT stopEvent;
    PUCHAR buffer = nullptr;  // owned; four slices
    ULONG bufferBytes = 0;
    UsbDevice* owner = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    BulkTransfer* transfers[kBulkTransfersPerSet] = {};
};

}  // namespace velmo
