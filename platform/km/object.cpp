// Object headers and the by-handle reference; see object.h.
#include "platform/km/object.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/km/process.h"

namespace {

// Manages reference-counted objects whose header sits directly before the body that callers hold.
// Calls taking a body step back to the header and check its magic before using it. An object
// starts with one reference from create, gains more directly or through a handle, and is destroyed
// by whichever thread drops the last.
constexpr uint64_t kObjectMagic = 0x5443454A'424F4C56ull;  // "VLOBJECT"

// The 16-byte alignment also rounds the header's size, which keeps the body behind it aligned to
// 16.
struct alignas(16) ObjectHeader {
    uint64_t magic;
    std::atomic<LONG_PTR> references;
    POBJECT_TYPE type;
    void (*destroy)(PVOID body);
};

OBJECT_TYPE eventType{"Event"};
OBJECT_TYPE threadType{"Thread"};
POBJECT_TYPE eventTypePointer = &eventType;
POBJECT_TYPE threadTypePointer = &threadType;

std::atomic<size_t> live{0};

ObjectHeader* headerOf(PVOID object, const char* call) {
    if (!object) km::bugCheck(call, "null object");
    auto* header = static_cast<ObjectHeader*>(object) - 1;
    if (header->magic != kObjectMagic) km::bugCheck(call, "not an object, or one already destroyed");
    return header;
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &eventTypePointer;
POBJECT_TYPE* PsThreadType = &threadTypePointer;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
    if (KeGetCurrentIrql() > APC_LEVEL) km::bugCheck("ObReferenceObjectByHandle", "called above APC_LEVEL");
    if (!object) km::bugCheck("ObReferenceObjectByHandle", "null object pointer");
    *object = nullptr;
    km::Process* process = km::currentProcess();
    if (!process) return STATUS_INVALID_HANDLE;
    PVOID found = nullptr;
    const NTSTATUS status = process->referenceObjectByHandle(handle, &found);
    if (!NT_SUCCESS(status)) return status;
    // Types are compared by address, not by name. The lookup has already taken a reference, so a
    // mismatch must give it back or the object would never be destroyed.
    if (objectType && km::ob::typeOf(found) != objectType) {
        ObDereferenceObject(found);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (handleInformation) *handleInformation = {0, EVENT_ALL_ACCESS};
    *object = found;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) { headerOf(object, "ObReferenceObject")->references.fetch_add(1); }

LONG_PTR ObDereferenceObject(PVOID object) {
    ObjectHeader* header = headerOf(object, "ObDereferenceObject");
    // fetch_sub returns the count before the drop, so going from 1 to 0 yields 0 for exactly one
    // thread, and that thread destroys the object.
    const LONG_PTR left = header->references.fetch_sub(1) - 1;
    if (left < 0) km::bugCheck("ObDereferenceObject", "more references dropped than taken");
    if (left == 0) {
        // The destroy callback runs while the header is still intact; the magic is cleared only
        // afterwards.
        if (header->destroy) header->destroy(object);
        header->magic = 0;
        header->~ObjectHeader();
        std::free(header);
        live.fetch_sub(1);
    }
    return left;
}

namespace km::ob {

PVOID create(POBJECT_TYPE type, SIZE_T bodyBytes, void (*destroy)(PVOID body)) {
    // An empty body still gets one byte, so its pointer lies inside the allocation.
    void* memory = std::malloc(sizeof(ObjectHeader) + (bodyBytes ? bodyBytes : 1));
    if (!memory) return nullptr;
    auto* header = new (memory) ObjectHeader{kObjectMagic, {1}, type, destroy};
    std::memset(static_cast<void*>(header + 1), 0, bodyBytes);
    live.fetch_add(1);
    return header + 1;
}

POBJECT_TYPE typeOf(PVOID object) { return headerOf(object, "km::ob::typeOf")->type; }

// A snapshot only: other threads may change the count before the caller looks at it.
LONG_PTR referenceCount(PVOID object) { return headerOf(object, "km::ob::referenceCount")->references.load(); }

size_t liveObjects() { return live.load(); }

}  // namespace km::ob
