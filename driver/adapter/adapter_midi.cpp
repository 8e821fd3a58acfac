// AdapterKovu's MIDI input clients: a two-entry table of the MIDI miniports
// that receive USB-MIDI event packets, one per cable, and the counts of open
// MIDI streams. The first registration starts the bulk MIDI transport, the
// last unregistration stops it.
//
// Registration runs at passive level; OnMidiInPacket at dispatch level from
// the bulk IN completion. The MIDI client lock guards the table between the
// two and is held while a client is called, so a client that has unregistered
// is never called again. Nothing here allocates or waits.
#include "driver/adapter/adapter_kovu.h"

NTSTATUS AdapterKovu::RegisterMidiClient(IMidiInClient* client, PULONG index) {
    const LONG count = midiClientCount_;
    if (client) {
        KIRQL old;
        KeAcquireSpinLock(&midiLock_, &old);
        // The first free entry: a client's cable number never changes while it
        // is registered, and a departed client's entry is reused.
        for (ULONG entry = 0; entry < kMidiClients; ++entry) {
            if (!midiClients_[entry]) {
                midiClients_[entry] = client;
                if (index) *index = entry;
                break;
            }
        }
        KeReleaseSpinLock(&midiLock_, old);
    }
    if (count == 0) {
        // The bulk MIDI transport (StartMidiIn, then StartMidiOut on the USB
        // device) starts here once the USB layer provides it.
    }
    InterlockedIncrement(&midiClientCount_);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::UnregisterMidiClient(IMidiInClient* client) {
    if (client) {
        KIRQL old;
        KeAcquireSpinLock(&midiLock_, &old);
        for (IMidiInClient*& entry : midiClients_)
            if (entry == client) entry = nullptr;
        KeReleaseSpinLock(&midiLock_, old);
    }
    if (InterlockedDecrement(&midiClientCount_) == 0) {
        // The bulk MIDI transport (StopMidiOut, then StopMidiIn on the USB
        // device) stops here once the USB layer provides it.
    }
    return STATUS_SUCCESS;
}

void AdapterKovu::OnMidiInPacket(ULONG cable, const ULONG* packet) {
    if (!packet || cable >= kMidiClients) return;
    KIRQL old;
    KeAcquireSpinLock(&midiLock_, &old);
    if (IMidiInClient* client = midiClients_[cable]) client->DispatchMidiIn(*packet);
    KeReleaseSpinLock(&midiLock_, old);
}
