// AdapterCommon's registry access: values under the "Settings" subkey of the
// device's driver software key, where the adapter keeps its settings block
// ("Mixer0"). Each call opens both keys and releases them before returning.
//
// Passive level only (the registry is paged); takes no lock of the adapter's.
#include "driver/adapter/adapter_base.h"

#include "platform/km/irql.h"
#include "platform/km/rtl.h"

namespace {

constexpr ULONG kBufferTag = km::tag("rGoJ");
// Room for the partial-information header around the caller's capacity.
constexpr ULONG kQuerySlack = 16;

}  // namespace

NTSTATUS AdapterCommon::OpenSettingsKey(ACCESS_MASK access, PREGISTRYKEY* driverKey, PREGISTRYKEY* settingsKey) {
    *driverKey = nullptr;
    *settingsKey = nullptr;
    NTSTATUS status = PcNewRegistryKey(driverKey, nullptr, DriverRegistryKey, access, functionalDevice_, nullptr,
                                       nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        *driverKey = nullptr;
        return status;
    }
    UNICODE_STRING subKeyName;
    RtlInitUnicodeString(&subKeyName, u"Settings");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &subKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = (*driverKey)->NewSubKey(settingsKey, nullptr, access, &attributes, 0, nullptr);
    if (!NT_SUCCESS(status)) *settingsKey = nullptr;
    return status;
}

NTSTATUS AdapterCommon::ReadRegistryValue(PCWSTR name, PVOID buffer, ULONG capacity, PULONG resultLength) {
    PAGED_CODE();
    if (!name || (capacity && !buffer) || capacity > ~ULONG(0) - kQuerySlack) return STATUS_INVALID_PARAMETER;

    PREGISTRYKEY driverKey = nullptr;
    PREGISTRYKEY settingsKey = nullptr;
    NTSTATUS status = OpenSettingsKey(KEY_READ, &driverKey, &settingsKey);
    if (NT_SUCCESS(status)) {
        const ULONG size = capacity + kQuerySlack;
        auto* information =
            static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, kBufferTag));
        if (!information) {
            // Nothing was read: say so, rather than succeed with no data.
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            UNICODE_STRING valueName;
            RtlInitUnicodeString(&valueName, name);
            ULONG length = 0;
            status = settingsKey->QueryValueKey(&valueName, KeyValuePartialInformation, information, size, &length);
            if (NT_SUCCESS(status)) {
                // A value longer than the caller's buffer copies nothing; the
                // caller sees its true size in the result length.
                if (information->DataLength <= capacity)
                    RtlCopyMemory(buffer, information->Data, information->DataLength);
                if (resultLength) *resultLength = length;
            }
            ExFreePoolWithTag(information, kBufferTag);
        }
    }
    if (settingsKey) settingsKey->Release();
    if (driverKey) driverKey->Release();
    return status;
}

NTSTATUS AdapterCommon::WriteRegistryValue(PCWSTR name, ULONG type, PVOID data, ULONG size) {
    PAGED_CODE();
    if (!name || (size && !data)) return STATUS_INVALID_PARAMETER;

    PREGISTRYKEY driverKey = nullptr;
    PREGISTRYKEY settingsKey = nullptr;
    NTSTATUS status = OpenSettingsKey(KEY_WRITE, &driverKey, &settingsKey);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        status = settingsKey->SetValueKey(&valueName, type, data, size);
    }
    if (settingsKey) settingsKey->Release();
    if (driverKey) driverKey->Release();
    return status;
}
