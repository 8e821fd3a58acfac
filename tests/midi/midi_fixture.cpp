// The MIDI miniport's fixture; see midi_fixture.h.
#include "tests/midi/midi_fixture.h"

#include "platform/km/irql.h"

namespace miditest {

// Builds the environment of the miniport tests in stages: the constructor makes the adapter and
// the event pool, create() adds the port and the miniport, and bind() joins them through the
// port's Init. A test may stop at any stage, because the destructor skips a port or miniport that
// is still null. newStream() and openPin() both need the miniport to exist; the first hands the
// caller a raw stream, the second a pin object. RecordingSink copies the bytes out of an event
// chain before the chain goes back to its allocator.
uint32_t packet(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    const UCHAR p[4] = {b0, b1, b2, b3};
    return velmo::MidiPacketWord(p);
}

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& packets) {
    std::vector<uint8_t> bytes;
    for (const uint32_t word : packets) {
        const ULONG w = word;
        UCHAR b[4];
        ULONG n = 0;
        // n returns the number of MIDI bytes in the packet, so the padding of a short message is
        // left out.
        velmo::PacketToBytes(&w, b, 4, n);
        bytes.insert(bytes.end(), b, b + n);
    }
    return bytes;
}

MidiFixture::MidiFixture() {
    adapter = new (NonPagedPool, km::tag("PcCr")) FakeMidiAdapter;
    adapter->NonDelegatingUnknown()->AddRef();  // objects start unreferenced
    EXPECT_EQ(pc::MidiAllocator::create(64, 4, 64, &allocator), STATUS_SUCCESS);
}

MidiFixture::~MidiFixture() {
    // The adapter goes last: a miniport clears its entry in the adapter's client table as it goes
    // away.
    if (miniport) miniport->Release();
    if (port) port->Release();
    if (allocator) allocator->Release();
    adapter->NonDelegatingUnknown()->Release();
}

NTSTATUS MidiFixture::create() {
    NTSTATUS status = PcNewPort(&port, CLSID_PortDMus);
    if (!NT_SUCCESS(status)) return status;
    PUNKNOWN unknown = nullptr;
    status = velmo::CreateMiniportMidi(&unknown, velmo::CLSID_MiniportMidi, nullptr, NonPagedPool);
    if (!NT_SUCCESS(status)) return status;
    // The query takes its own reference, so the creation reference is dropped next. midi is
    // borrowed and dies with miniport.
    unknown->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&miniport));
    unknown->Release();
    midi = static_cast<velmo::MiniportMidi*>(miniport);
    return STATUS_SUCCESS;
}

NTSTATUS MidiFixture::bind() {
    if (!miniport) {
        const NTSTATUS status = create();
        if (!NT_SUCCESS(status)) return status;
    }
    return port->Init(nullptr, nullptr, miniport, adapter->NonDelegatingUnknown(), nullptr);
}

NTSTATUS MidiFixture::newStream(ULONG pin, DMUS_STREAM_TYPE type, PMXF* stream, PSERVICEGROUP* group) {
    KSDATAFORMAT format{};
    format.FormatSize = sizeof format;
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    PSERVICEGROUP ignored = nullptr;
    // A value other than 0, so the check below proves that NewStream wrote it.
    ULONGLONG prefetch = 99;
    const NTSTATUS status =
        miniport->NewStream(stream, nullptr, NonPagedPool, pin, type, &format, group ? group : &ignored, allocator,
                            pc::systemMasterClock(), &prefetch);
    if (ignored) ignored->Release();
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(prefetch, 0u);
    }
    return status;
}

pc::MidiPin* MidiFixture::openPin(ULONG pin) {
    pc::MidiPin* opened = nullptr;
    EXPECT_EQ(pc::MidiPin::open(*miniport, pin, &opened), STATUS_SUCCESS) << "pin " << pin;
    return opened;
}

NTSTATUS RecordingSink::PutMessage(PDMUS_KERNEL_EVENT list) {
    for (PDMUS_KERNEL_EVENT e = list; e; e = e->pNextEvt) {
        const UCHAR* data = DmusInline(*e) ? e->uData.abData : e->uData.pbData;
        events.push_back(
            {std::vector<uint8_t>(data, data + e->cbEvent), e->ullPresTime100ns, e->usChannelGroup, e->usFlags});
    }
    if (list) allocator_->PutMessage(list);
    return STATUS_SUCCESS;
}

}  // namespace miditest
