// AdapterKovu's user-mode clients: the shared pool mapped into the ASIO
// driver's process, the table of client events the engine signals, and their
// release when the file that made them closes.
//
// Passive level under sharedMutex_, except SignalClientEvent (dispatch level,
// from ProcessCaptureBuffer inside the buffer lock), which takes no lock: it
// announces itself in signalling_ before it reads the slot, and a release
// empties the slot before it waits for the announcements to end, so no
// reference is dropped under a KeSetEvent that is still using it.
#include "driver/adapter/adapter_kovu.h"

#include "platform/km/object.h"

namespace {

constexpr ULONG kRegister = 1;

}  // namespace

// The shared pool -----------------------------------------------------------------------------

NTSTATUS AdapterKovu::MapSharedBuffer(ULONG map, velmo::DeviceControlRecord* record, PFILE_OBJECT fileObject) {
    km::MutexGuard guard(sharedMutex_);
    if (map) return MapShared(record, fileObject);
    // Only the process that holds the mapping takes it down: another client's
    // request would pull the pages from under a running host.
    if (sharedMdl_ && sharedMdl_->Process == km::currentProcess()) UnmapShared();
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::MapShared(velmo::DeviceControlRecord* record, PFILE_OBJECT owner) {
    if (!record) return STATUS_INVALID_PARAMETER;
    PUCHAR pool = engine_.SharedPool();
    const ULONG size = engine_.SharedPoolSize();
    if (!pool) return STATUS_INSUFFICIENT_RESOURCES;

    if (sharedMdl_) {
        // One mapping at a time. Its own process learns it again (a second view
        // would leave the channels translated from the first); any other
        // process is refused, and the mapping stays with its holder.
        if (sharedMdl_->Process != km::currentProcess()) return STATUS_INSUFFICIENT_RESOURCES;
        record->word12 = size;
        record->address = reinterpret_cast<uintptr_t>(sharedUserAddress_);
        return STATUS_SUCCESS;
    }

    PMDL mdl = IoAllocateMdl(pool, size, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
    if (!user) {
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!engine_.AttachClientView(user)) {
        MmUnmapLockedPages(user, mdl);
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    sharedMdl_ = mdl;
    sharedUserAddress_ = user;
    mappingOwner_ = owner;
    record->word12 = size;
    record->address = reinterpret_cast<uintptr_t>(user);
    return STATUS_SUCCESS;
}

void AdapterKovu::UnmapShared() {
    if (!sharedMdl_) return;
    // The engine stops translating from the view before the view goes; the
    // records placed through it address the pool itself and stay valid.
    engine_.DetachClientView();
    MmUnmapLockedPages(sharedUserAddress_, sharedMdl_);
    IoFreeMdl(sharedMdl_);
    sharedMdl_ = nullptr;
    sharedUserAddress_ = nullptr;
    mappingOwner_ = nullptr;
}

void AdapterKovu::StopAsioClient() {
    for (ULONG direction = 0; direction < velmo::kDirections; ++direction) {
        for (ULONG channel = 0; channel < velmo::kChannels; ++channel) {
            const velmo::ChannelRecord* record = engine_.GetChannelRecord(direction, velmo::kAsioClient, channel);
            if (record && record->active) {
                engine_.SetClientRunState(velmo::kAsioClient, 3, 3, 0);
                return;
            }
        }
    }
}

// Client events --------------------------------------------------------------------------------

ULONG AdapterKovu::RegisterClientEvent(ULONG operation, ULONG index, HANDLE handle, PFILE_OBJECT fileObject) {
    if (index >= kClientEvents) return 0;
    if (operation != kRegister) {
        km::MutexGuard guard(sharedMutex_);
        return ReleaseClientEvent(index) ? 1 : 0;
    }
    // Looked up before the mutex: the lookup may ask the client's process,
    // and other clients' requests and closes need not wait for that.
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, UserMode, &object, nullptr))) return 0;
    km::MutexGuard guard(sharedMutex_);
    // The slot holds one reference: the event it held is let go first.
    ReleaseClientEvent(index);
    eventOwners_[index] = fileObject;
    clientEvents_[index].store(static_cast<PKEVENT>(object), std::memory_order_seq_cst);
    return 1;
}

PKEVENT AdapterKovu::GetClientEvent(ULONG index) {
    return index < kClientEvents ? clientEvents_[index].load(std::memory_order_acquire) : nullptr;
}

void AdapterKovu::SignalClientEvent(ULONG index) {
    if (index >= kClientEvents) return;
    signalling_[index].fetch_add(1, std::memory_order_seq_cst);
    if (PKEVENT event = clientEvents_[index].load(std::memory_order_seq_cst)) KeSetEvent(event, 0, FALSE);
    signalling_[index].fetch_sub(1, std::memory_order_release);
}

bool AdapterKovu::ReleaseClientEvent(ULONG index) {
    PKEVENT event = clientEvents_[index].exchange(nullptr, std::memory_order_seq_cst);
    eventOwners_[index] = nullptr;
    if (!event) return false;
    // A signal announced before the exchange may still hold the old pointer;
    // one announced after it finds the slot empty. Signals are a few stores
    // long, so waiting them out is a short spin.
    while (signalling_[index].load(std::memory_order_seq_cst) != 0) {}
    ObDereferenceObject(event);
    return true;
}

// File close -----------------------------------------------------------------------------------

NTSTATUS AdapterKovu::OnFileClose(PFILE_OBJECT fileObject) {
    if (!fileObject) return STATUS_SUCCESS;
    km::MutexGuard guard(sharedMutex_);
    bool release = sharedMdl_ && mappingOwner_ == fileObject;
    // The first slot this file owns decides; later slots are not looked at.
    for (ULONG i = 0; i < kClientEvents; ++i) {
        if (eventOwners_[i] != fileObject) continue;
        if (ReleaseClientEvent(i) && sharedMdl_) release = true;
        break;
    }
    if (release) {
        // Without its buffers the ASIO client has nothing to stream.
        StopAsioClient();
        UnmapShared();
    }
    return STATUS_SUCCESS;
}
