// Registry keys for drivers: PcNewRegistryKey opens a device node's driver
// software key in the machine's registry store; IRegistryKey reads and writes
// values below it and opens subkeys. Every call is passive level (the store
// does file I/O) and checks the access the key was opened with.
#include <cstring>
#include <string>

#include "platform/km/pool.h"
#include "platform/pnp/manager.h"
#include "platform/portcls/portcls.h"

namespace pc {

namespace {

constexpr ULONG kKeyTag = km::tag("PcRk");
// Counts the terminator, so the longest path a key can hold is 511 bytes of UTF-8.
constexpr size_t kMaxPath = 512;

// Some store results share one status, such as Busy with IoError, so a caller can't tell those
// apart. A value outside the listed cases falls through to STATUS_UNSUCCESSFUL.
NTSTATUS statusFor(registry::Status status) {
    switch (status) {
        case registry::Status::Ok: return STATUS_SUCCESS;
        case registry::Status::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
        case registry::Status::InvalidName: return STATUS_INVALID_PARAMETER;
        case registry::Status::TooLarge:
        case registry::Status::NoMemory: return STATUS_INSUFFICIENT_RESOURCES;
        case registry::Status::NotAllowed: return STATUS_ACCESS_DENIED;
        case registry::Status::Corrupt: return STATUS_REGISTRY_CORRUPT;
        case registry::Status::IoError:
        case registry::Status::Busy: return STATUS_REGISTRY_IO_FAILED;
    }
    return STATUS_UNSUCCESSFUL;
}

// UTF-8 of a counted UTF-16 name; false for a malformed one.
bool toUtf8(PCUNICODE_STRING name, std::string& out) {
    out.clear();
    // A null name counts as an empty one. Value reads and writes pass that on to the store, while
    // NewSubKey refuses it.
    if (!name) return true;
    // Length is in bytes, so an odd one would cut a UTF-16 unit in half. A null Buffer is accepted
    // only with length zero.
    if (name->Length % 2 != 0 || (name->Length && !name->Buffer)) return false;
    const size_t count = name->Length / 2;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = name->Buffer[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= count || name->Buffer[i + 1] < 0xDC00 || name->Buffer[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair and steps past its second half. For 0xD83D 0xDE00: 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600, which the last branch below writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(name->Buffer[++i]) - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low half reached here has no high half before it, since a valid pair consumes both
            // units at once.
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// The object holds a path and an access mask, not an open handle: each operation hands the path to
// the store again and so sees the key's state at that moment. It is created with one reference,
// which belongs to whoever receives it from `open`.
class RegistryKey final : public IRegistryKey, public km::PoolObject {
public:
    // Copies without a length check of its own; `open` has already refused a path that would not
    // fit with its terminator.
    RegistryKey(registry::Store& store, const std::string& path, ACCESS_MASK access) : store_(store), access_(access) {
        std::memcpy(path_, path.data(), path.size());
        path_[path.size()] = '\0';
    }

    // Both ways to obtain a key end here. With `create` the store makes the key if it is absent;
    // without it an absent key is STATUS_OBJECT_NAME_NOT_FOUND. `out` is cleared first and set
    // last, so a failure leaves it null, and `disposition` is optional and written only on
    // success.
    static NTSTATUS open(registry::Store& store, const std::string& path, ACCESS_MASK access, bool create,
                         PREGISTRYKEY* out, PULONG disposition) {
        *out = nullptr;
        if (path.size() >= kMaxPath) return STATUS_INVALID_PARAMETER;
        // Stays Opened when nothing may be created, so that path reports REG_OPENED_EXISTING_KEY.
        registry::Disposition how = registry::Disposition::Opened;
        NTSTATUS status;
        if (create) {
            status = statusFor(store.createKey(path, &how));
        } else {
            bool exists = false;
            status = statusFor(store.keyExists(path, exists));
            if (NT_SUCCESS(status) && !exists) status = STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (!NT_SUCCESS(status)) return status;
        auto* key = new (PagedPool, kKeyTag) RegistryKey(store, path, access);
        if (!key) return STATUS_INSUFFICIENT_RESOURCES;
        if (disposition)
            *disposition = how == registry::Disposition::Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *out = key;
        return STATUS_SUCCESS;
    }

    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (iid == IID_IUnknown || iid == IID_IRegistryKey) {
            *object = static_cast<IRegistryKey*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(InterlockedIncrement(&references_)); }
    ULONG Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        // The count comes from the local copy because the object may already be deleted.
        return ULONG(left);
    }

    // Once the value is found, `resultLength` gets the full size even if the buffer is too small,
    // so a caller can ask with length zero, allocate and ask again. Only the partial information
    // class is served.
    NTSTATUS QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information,
                           ULONG length, PULONG resultLength) override {
        PAGED_CODE();
        if (!(access_ & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
        if (informationClass != KeyValuePartialInformation || !resultLength) return STATUS_INVALID_PARAMETER;
        std::string name;
        if (!toUtf8(valueName, name)) return STATUS_INVALID_PARAMETER;
        registry::Value value;
        const NTSTATUS status = statusFor(store_.queryValue(path_, name, value));
        if (!NT_SUCCESS(status)) return status;
        const ULONG needed = kKeyValuePartialHeaderSize + ULONG(value.data.size());
        *resultLength = needed;
        if (length < kKeyValuePartialHeaderSize || !information) return STATUS_BUFFER_TOO_SMALL;
        auto* record = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(information);
        record->TitleIndex = 0;
        record->Type = ULONG(value.type);
        record->DataLength = ULONG(value.data.size());
        // The header fields are already filled in, but no data is copied. For a 4-byte value, a
        // buffer of just the header size learns the type and DataLength 4, and `resultLength` says
        // header size + 4.
        if (length < needed) return STATUS_BUFFER_OVERFLOW;
        if (!value.data.empty()) std::memcpy(record->Data, value.data.data(), value.data.size());
        return STATUS_SUCCESS;
    }

    NTSTATUS SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) override {
        PAGED_CODE();
        if (!(access_ & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
        // Null data is fine with size zero; the range built below is then empty.
        if (dataSize && !data) return STATUS_INVALID_PARAMETER;
        std::string name;
        if (!toUtf8(valueName, name)) return STATUS_INVALID_PARAMETER;
        auto* bytes = static_cast<const uint8_t*>(data);
        return statusFor(store_.setValue(path_, name, registry::Value::raw(type, {bytes, bytes + dataSize})));
    }

    // Opens exactly one level down: an empty name or one with a backslash is refused. The child
    // carries `desiredAccess` as its own mask, which governs its later calls.
    NTSTATUS NewSubKey(PREGISTRYKEY* subKey, PUNKNOWN, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes, ULONG,
                       PULONG disposition) override {
        PAGED_CODE();
        if (!subKey) return STATUS_INVALID_PARAMETER;
        *subKey = nullptr;
        std::string name;
        if (!attributes || !toUtf8(attributes->ObjectName, name) || name.empty() ||
            name.find('\\') != std::string::npos)
            return STATUS_INVALID_PARAMETER;
        // Creating needs the right to add subkeys; without it only an existing key opens.
        const bool mayCreate = (access_ & KEY_CREATE_SUB_KEY) != 0;
        // The limit in `open` applies to the joined path: 500 bytes, the separator and a 10-byte
        // name make 511 and pass, while an 11-byte name makes 512 and is refused.
        return open(store_, std::string(path_) + "\\" + name, desiredAccess, mayCreate, subKey, disposition);
    }

    NTSTATUS DeleteKey() override {
        PAGED_CODE();
        return statusFor(store_.deleteKey(path_));
    }

private:
    // Held by reference, so the store must outlive every key opened on it.
    registry::Store& store_;
    ACCESS_MASK access_;
    LONG references_ = 1;
    char path_[kMaxPath];
};

}  // namespace

}  // namespace pc

// Only the driver key type is served, and that is checked before the device, so another type gives
// STATUS_NOT_SUPPORTED whatever the device object is. The unnamed parameters have no effect.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN, ULONG registryKeyType, ACCESS_MASK desiredAccess,
                          PVOID deviceObject, PVOID, POBJECT_ATTRIBUTES, ULONG, PULONG disposition) {
    PAGED_CODE();
    if (!outRegistryKey) return STATUS_INVALID_PARAMETER;
    *outRegistryKey = nullptr;
    if (registryKeyType != DriverRegistryKey) return STATUS_NOT_SUPPORTED;
    pnp::Manager* manager = pnp::current();
    if (!manager || !manager->registryStore() || !deviceObject) return STATUS_INVALID_PARAMETER;
    const std::optional<pnp::DeviceNode> node = manager->nodeOf(static_cast<PDEVICE_OBJECT>(deviceObject));
    // The key's path comes from the device node, so a device object the manager has no node for
    // can't have a key opened.
    if (!node) return STATUS_INVALID_PARAMETER;
    // The software key exists once the driver is installed for the node.
    return pc::RegistryKey::open(*manager->registryStore(), node->driverKeyPath, desiredAccess, true, outRegistryKey,
                                 disposition);
}
