// AdapterKovu's MIDI side: a two-entry table of the MIDI miniports that
// receive USB-MIDI event packets, one per cable, the counts of open MIDI
// streams, and the bulk MIDI transport, started for the first registered
// client and stopped after the last.
//
// Registration runs at passive level under the MIDI mutex, which keeps the
// client count and the transport's state together: two first registrations
// cannot both start the transport, nor a last unregistration stop it under a
// new first one. OnMidiInPacket runs at dispatch level from the bulk IN
// completion. The MIDI client lock guards the table between the two and is
// held while a client is called, so a client that has unregistered is never
// called again. Nothing here allocates; only the registrations wait.
#include "driver/adapter/adapter_kovu.h"

#include "platform/km/dispatcher.h"
#include "platform/km/irql.h"

// IN first, so that nothing the device answers to the first packets sent is missed.
NTSTATUS AdapterKovu::StartMidiTransport() {
    if (!usb_) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = usb_->StartMidiIn();
    if (!NT_SUCCESS(status)) return status;
    status = usb_->StartMidiOut();
    if (!NT_SUCCESS(status)) usb_->StopMidiIn();
    return status;
}

void AdapterKovu::StopMidiTransport() {
    if (!usb_) return;
    usb_->StopMidiOut();
    usb_->StopMidiIn();
}

NTSTATUS AdapterKovu::RegisterMidiClient(IMidiInClient* client, PULONG index) {
    km::requireCanWait("AdapterKovu::RegisterMidiClient");
    km::MutexGuard held(midiMutex_);
    ULONG stored = kMidiClients;
    if (client) {
        KIRQL old;
        KeAcquireSpinLock(&midiLock_, &old);
        // The first free entry: a client's cable number never changes while it
        // is registered, and a departed client's entry is reused.
        for (ULONG entry = 0; entry < kMidiClients; ++entry) {
            if (!midiClients_[entry]) {
                midiClients_[entry] = client;
                stored = entry;
                break;
            }
        }
        KeReleaseSpinLock(&midiLock_, old);
    }
    if (midiClientCount_ == 0) {
        const NTSTATUS status = StartMidiTransport();
        if (!NT_SUCCESS(status)) {
            // Without the transport the client would wait for packets that
            // never come: it is not registered, and hears why.
            if (stored < kMidiClients) {
                KIRQL old;
                KeAcquireSpinLock(&midiLock_, &old);
                midiClients_[stored] = nullptr;
                KeReleaseSpinLock(&midiLock_, old);
            }
            return status;
        }
    }
    if (index && stored < kMidiClients) *index = stored;
    InterlockedIncrement(&midiClientCount_);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::UnregisterMidiClient(IMidiInClient* client) {
    km::requireCanWait("AdapterKovu::UnregisterMidiClient");
    km::MutexGuard held(midiMutex_);
    // The departing client is removed by identity, under the lock that
    // OnMidiInPacket holds while it calls a client: once this returns, no
    // packet reaches it. A client that was counted but not stored (a third)
    // takes no entry with it.
    if (client) {
        KIRQL old;
        KeAcquireSpinLock(&midiLock_, &old);
        for (IMidiInClient*& entry : midiClients_)
            if (entry == client) entry = nullptr;
        KeReleaseSpinLock(&midiLock_, old);
    }
    // One unregistration too many would take the count below zero and leave
    // the transport unstartable; it changes nothing.
    if (midiClientCount_ <= 0) return STATUS_SUCCESS;
    if (InterlockedDecrement(&midiClientCount_) == 0) StopMidiTransport();
    return STATUS_SUCCESS;
}

void AdapterKovu::OnMidiInPacket(ULONG cable, const ULONG* packet) {
    if (!packet || cable >= kMidiClients) return;
    KIRQL old;
    KeAcquireSpinLock(&midiLock_, &old);
    if (IMidiInClient* client = midiClients_[cable]) client->DispatchMidiIn(*packet);
    KeReleaseSpinLock(&midiLock_, old);
}

NTSTATUS AdapterKovu::QueueMidiOutWord(ULONG word) {
    if (!usb_) return STATUS_INVALID_DEVICE_STATE;
    return usb_->QueueMidiOutWord(&word) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

ULONG AdapterKovu::IsMidiOutQueueEmpty() { return !usb_ || usb_->IsMidiOutQueueEmpty() ? 1 : 0; }
