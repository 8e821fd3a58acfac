// The MIDI miniport tests' fake adapter; see fake_adapter.h.
#include "tests/midi/fake_adapter.h"

#include "platform/km/irql.h"

namespace miditest {

// Stands in for the adapter with plain flags and counters that a test sets and reads, keeping
// queued words in order and handing received ones to the client registered for their cable.
FakeMidiAdapter::FakeMidiAdapter() : AdapterCommon(nullptr) {}

ULONG FakeMidiAdapter::IsMidiOutQueueEmpty() { return queueBusy ? 0 : 1; }
LONG FakeMidiAdapter::MidiCaptureOpened() { return ++captureOpen; }
LONG FakeMidiAdapter::MidiCaptureClosed() { return --captureOpen; }
LONG FakeMidiAdapter::MidiRenderOpened() { return ++renderOpen; }
LONG FakeMidiAdapter::MidiRenderClosed() { return --renderOpen; }
ULONG FakeMidiAdapter::IsDfuOnly() { return dfuOnly ? 1 : 0; }

NTSTATUS FakeMidiAdapter::RegisterMidiClient(IMidiInClient* client, PULONG index) {
    // Unregistering empties a slot but does not lower nextCable, so a third registration is
    // refused even then.
    if (nextCable >= 2) return STATUS_INSUFFICIENT_RESOURCES;
    clients[nextCable] = client;
    if (index) *index = nextCable;
    ++nextCable;
    return STATUS_SUCCESS;
}

NTSTATUS FakeMidiAdapter::UnregisterMidiClient(IMidiInClient* client) {
    for (IMidiInClient*& c : clients)
        if (c == client) c = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS FakeMidiAdapter::QueueMidiOutWord(ULONG word) {
    if (refuse) return STATUS_INSUFFICIENT_RESOURCES;
    sent.push_back(word);
    return STATUS_SUCCESS;
}

void FakeMidiAdapter::receive(ULONG cable, ULONG word) {
    // Lasts until the function returns, so the client's DispatchMidiIn runs at dispatch level.
    km::AtDispatchLevel level;
    if (cable < 2 && clients[cable]) clients[cable]->DispatchMidiIn(word);
}

}  // namespace miditest
