// The isochronous engine's records: one IsoTransferSet per direction, each with
// three IsoTransfers (a request packet, a URB and one of the six pool buffers),
// and the implicit-feedback record that capture leaves for playback.
//
// The sets are created and freed at passive level by UsbKovu's start and stop
// under the adapter's mutex; while they live, the completion routines use them
// at dispatch level, each direction under its own lock. Counts and flags that
// both sides touch are changed only with interlocked operations. Nothing here
// allocates on its own.
#pragma once

#include <atomic>

#include "driver/usb/exchange.h"
#include "driver/usb/transfer_sizes.h"
#include "platform/km/dispatcher.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/usb/urb.h"

class UsbKovu;

namespace velmo {

enum class IsoDirection : ULONG { Playback = 0, Capture = 1 };

// The engine's run state. It moves only forward through this cycle, in one
// place (UsbKovu::MoveTo); the completion routines read it to know whether to
// go on, drain or retire.
enum class EngineState : LONG {
    Stopped = 0,           // no transfer set
    Streaming = 1,         // the sets are being started, or run
    DrainingPlayback = 2,  // playback sends its silent drain and retires; capture runs on
    StoppingCapture = 3,   // playback has gone; every capture completion retires
};

struct EngineStateInfo {
    EngineState state;
    const char* name;
    EngineState next;  // the one state it may move to
};

inline constexpr EngineStateInfo kEngineStates[] = {
    {EngineState::Stopped, "stopped", EngineState::Streaming},
    {EngineState::Streaming, "streaming", EngineState::DrainingPlayback},
    {EngineState::DrainingPlayback, "draining playback", EngineState::StoppingCapture},
    {EngineState::StoppingCapture, "stopping capture", EngineState::Stopped},
};

constexpr const EngineStateInfo* engineStateInfo(EngineState state) {
    for (const EngineStateInfo& info : kEngineStates)
        if (info.state == state) return &info;
    return nullptr;
}
constexpr const char* toString(EngineState state) {
    const EngineStateInfo* info = engineStateInfo(state);
    return info ? info->name : "unknown";
}
constexpr bool canMove(EngineState from, EngineState to) {
    const EngineStateInfo* info = engineStateInfo(from);
    return info && info->next == to;
}

// Silent playback transfers sent after a stop is asked for, before the
// transfers still completing retire: the device plays out what it holds and
// then silence, never a cut.
inline constexpr LONG kPlaybackDrainTransfers = 6;

// Bytes of an isochronous URB for `packets` packets.
constexpr ULONG isoUrbBytes(ULONG packets) {
    return ULONG(sizeof(_URB_ISOCH_TRANSFER)) + ULONG(sizeof(USBD_ISO_PACKET_DESCRIPTOR)) * packets;
}
static_assert(isoUrbBytes(kMaxPacketsPerTransfer) <= 0xFFFF, "the URB's Length field holds it");

struct IsoTransferSet;

struct IsoTransfer : km::PoolObject {
    ULONG index = 0;
    PIRP irp = nullptr;  // owned until the transfer retires
    PURB urb = nullptr;  // owned; isoUrbBytes(kMaxPacketsPerTransfer) bytes
    ULONG urbBytes = 0;
    PUCHAR buffer = nullptr;  // one of UsbKovu's pool buffers, not owned
    ULONG bufferBytes = 0;
    IsoTransferSet* set = nullptr;
    // The thread handing the packet to the bus right now (its token shifted
    // left by one), else 0. A completion that arrives on that thread before
    // IoCallDriver returned is the bus refusing the packet: it only sets the
    // low bit, and the submitter retires the transfer once the call returns.
    std::atomic<ULONG_PTR> submission{0};
};

struct IsoTransferSet : km::PoolObject {
    UsbKovu* owner = nullptr;
    IsoDirection direction = IsoDirection::Playback;
    // Transfers with the bus and not yet retired, plus one the set itself
    // holds from its start until StopSet: the count reaches zero exactly once,
    // and only the retirement that takes it there signals the stop event.
    LONG outstanding = 0;
    KEVENT stopEvent;
    HalfCursor cursor;  // under the direction lock
    // Kept by value: the pipe table and the interface copies it points into
    // are rebuilt by every interface selection, and the stop selects the idle
    // setting while completions may still be on their way.
    USBD_PIPE_HANDLE pipeHandle = nullptr;
    IsoTransfer* transfers[kTransfersPerSet] = {};
};

// What the last capture transfer brought: playback packets follow it, because
// the device's clock decides how many frames each microframe carries. Written
// by the capture completion and read by the playback completion with no common
// lock, word by word (relaxed atomics): a playback transfer may be built from a
// record half rewritten, which costs at most one odd transfer, never a fault.
struct FeedbackRecord {
    LONG valid = 0;
    ULONG bytesReceived = 0;
    ULONG packetLengths[kMaxPacketsPerTransfer] = {};
};

// What the engine noticed of the device and the bus while streaming, counted
// since the device started: faults it mended on the way, so that a test, and
// a user through the adapter, can tell a clean stream from a mended one.
// Incremented by the completion routines under their direction lock, read at
// any time (relaxed: each word on its own).
struct EngineCounters {
    // Capture packets whose length was not whole frames, or more than a
    // packet holds: only the whole frames within the packet were taken.
    ULONG capturePacketsCut = 0;
    // Capture transfers whose URB failed: they delivered silence in step.
    ULONG captureTransfersFailed = 0;
};

// Interlocked reads of words others change with interlocked writes.
inline LONG readInterlocked(LONG volatile* word) { return InterlockedCompareExchange(word, 0, 0); }
inline ULONG loadRelaxed(const ULONG& word) {
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(word)).load(std::memory_order_relaxed);
}
inline void storeRelaxed(ULONG& word, ULONG value) {
    std::atomic_ref<ULONG>(word).store(value, std::memory_order_relaxed);
}
inline void countRelaxed(ULONG& word) {
    std::atomic_ref<ULONG> counter(word);
    const ULONG now = counter.load(std::memory_order_relaxed);
    if (now != ~ULONG(0)) counter.store(now + 1, std::memory_order_relaxed);  // one writer: the direction lock's holder
}

}  // namespace velmo
