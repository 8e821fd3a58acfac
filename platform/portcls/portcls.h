// The port class library as the driver sees it: adapter driver set-up, ports
// and miniports, the filter descriptors miniports describe themselves with and
// the property requests routed to their handlers, subdevice registration,
// physical connections, adapter power management and registry keys. The
// driver calls these by their public names; what happens behind them (device
// nodes, published filters) is the platform's, in platform/pnp.
//
// All services here run at passive level, and so do property handlers.
#pragma once

#include "platform/com/unknown.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/ks/ks.h"
#include "platform/registry/key_constants.h"

// Interface and class ids -----------------------------------------------------

inline constexpr IID IID_IPort = com::guid("{712F90A4-B7F5-478C-BDF3-244875A9F0EA}");
inline constexpr IID IID_IPortTopology = com::guid("{927BE1C7-47F4-49E5-8B88-32BD6C87F409}");
inline constexpr IID IID_IPortWaveCyclic = com::guid("{5D0A8629-FC5D-4D7B-A090-57C2EC666E0A}");
inline constexpr IID IID_IPortDMus = com::guid("{70F534FA-75F5-4848-899B-A941B44E4C32}");
inline constexpr IID IID_IMiniport = com::guid("{A565EB05-2BD4-490B-8A7E-DD69BB8E744C}");
inline constexpr IID IID_IMiniportTopology = com::guid("{6BD4870C-02C6-48F8-85B1-8227C3A65210}");
inline constexpr IID IID_IMiniportWaveCyclic = com::guid("{74C5E53F-C91C-42F2-83E0-25CACB2A8F6F}");
inline constexpr IID IID_IMiniportDMus = com::guid("{E2064F5F-CE29-43D8-BB42-DA8EC3490E96}");
inline constexpr IID IID_IAdapterPowerManagement = com::guid("{8E05703A-850D-4111-9117-99AB46A3EF47}");
inline constexpr IID IID_IRegistryKey = com::guid("{3D3E61CD-2980-4013-AE9A-7FC761B34A22}");
inline constexpr IID IID_IResourceList = com::guid("{5984FFFD-978A-4521-A19F-539E3305D66B}");
inline constexpr IID IID_IMiniportWaveCyclicStream = com::guid("{1F3B8A52-6C07-4E19-9D42-B7E05A3C9106}");
inline constexpr IID IID_IDmaChannel = com::guid("{7A25C9E0-3B48-4F1D-A6E3-0D9B84F2C107}");
inline constexpr IID IID_IServiceSink = com::guid("{C93E1B74-8A52-4D6F-B019-3E7A6D25F108}");
inline constexpr IID IID_IServiceGroup = com::guid("{2E8D4F16-95B3-4C7A-8E20-A61C7B3D9109}");

inline constexpr CLSID CLSID_PortTopology = com::guid("{10120E1C-75B8-4DE7-ADB4-14E139DA7244}");
inline constexpr CLSID CLSID_PortWaveCyclic = com::guid("{E7A837EB-3FBF-4A4E-A81D-45373DB30632}");
inline constexpr CLSID CLSID_PortDMus = com::guid("{C67C628D-42B7-45E5-B305-C4B825D36B06}");

// Resources -------------------------------------------------------------------

// The device's hardware resources. A USB device has none; the list exists so
// the miniports receive what the start request carried.
struct IResourceList : IUnknown {
    virtual ULONG NumberOfEntries() = 0;
};
using PRESOURCELIST = IResourceList*;

// Ports and miniports -------------------------------------------------------------

struct IPort;
using PPORT = IPort*;

// Filter descriptors and property requests ---------------------------------------------

static_assert(IOCTL_KS_PROPERTY == CTL_CODE(FILE_DEVICE_KS, 0, METHOD_NEITHER, FILE_ANY_ACCESS));

struct PCPROPERTY_ITEM;

// One property request as the library hands it to the item's handler. The
// buffers are the requester's; Instance and Value are null when their size is
// 0, and neither is guaranteed any alignment. A handler may lower ValueSize to
// the bytes it returns; the library completes with that count and the status.
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PVOID MinorTarget;     // a stream; null for filter and node requests
    ULONG Node;            // PCFILTER_NODE for a filter request
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // exactly one of KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;  // the input after the header (after the KSNODEPROPERTY for a node)
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;

using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST request);

// The verbs an item accepts; the library refuses any other before the handler runs.
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};

struct PCAUTOMATION_TABLE {
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
};

inline constexpr ULONG PCFILTER_NODE = ULONG(-1);

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;  // PCPIN_UNLIMITED: no limit; 0: none (a bridge pin)
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;  // may be null
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

inline constexpr ULONG PCPIN_UNLIMITED = ULONG(-1);

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;  // may be null
    const GUID* Type;
    const GUID* Name;
};

// A connection inside the filter; PCFILTER_NODE as a node means a filter pin.
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;  // filter properties; may be null
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = const PCFILTER_DESCRIPTOR*;

// Ports and miniports (continued) -------------------------------------------------------

struct IMiniport : IUnknown {
    // The miniport's fixed description; it lives as long as the miniport.
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) = 0;
    // STATUS_NOT_IMPLEMENTED leaves the intersection to the port.
    virtual NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange,
                                           const KSDATARANGE* matchingDataRange, ULONG outputBufferLength,
                                           PVOID resultantFormat, PULONG resultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IPort : IUnknown {
    // Binds the miniport: queries its interface for this port class and calls
    // its Init with the adapter's unknown and the resources.
    virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                          PRESOURCELIST resourceList) = 0;
};

// Service groups --------------------------------------------------------------------

// A member of a service group: told each time the group is asked for service.
struct IServiceSink : IUnknown {
    // Called at DISPATCH_LEVEL; must not wait.
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

// A set of sinks served together. A stream creates one and hands it to its
// port; the port joins it, and the stream's Notify through the port asks the
// group for service. Members are held with a reference until removed.
struct IServiceGroup : IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK serviceSink) = 0;
    virtual void RemoveMember(PSERVICESINK serviceSink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
using PSERVICEGROUP = IServiceGroup*;

// Creates an empty service group with one reference. Passive level.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown);

struct IPortTopology : IPort {};
// The cyclic wave port. Notify may be called at DISPATCH_LEVEL: it asks the
// group for service at once, on the caller's thread, and does not wait.
struct IPortWaveCyclic : IPort {
    virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
};
// The DirectMusic port. Notify may be called at DISPATCH_LEVEL: the port
// serves the group (its miniport's Service, then its capture streams) on the
// caller's thread, and does not wait. RegisterServiceGroup names the group
// whose Notify means "capture data is waiting"; passive level.
struct IPortDMus : IPort {
    virtual void Notify(PSERVICEGROUP serviceGroup) = 0;
    virtual void RegisterServiceGroup(PSERVICEGROUP serviceGroup) = 0;
};
using PPORTTOPOLOGY = IPortTopology*;
using PPORTWAVECYCLIC = IPortWaveCyclic*;
using PPORTDMUS = IPortDMus*;

// DMA channels and wave streams ----------------------------------------------------------

struct PHYSICAL_ADDRESS {
    LONGLONG QuadPart;
};

// The buffer a cyclic stream and its port share. Called at passive level,
// except SystemAddress, BufferSize and the copies, which any level may call.
struct IDmaChannel : IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG bufferSize, PHYSICAL_ADDRESS* physicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG bufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress(PHYSICAL_ADDRESS* physicalAddress) = 0;
    virtual PVOID GetAdapterObject() = 0;
    virtual void CopyTo(PVOID destination, PVOID source, ULONG byteCount) = 0;
    virtual void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) = 0;
};
using PDMACHANNEL = IDmaChannel*;

// One open stream of a cyclic wave miniport, as its port drives it.
// GetPosition may be called at DISPATCH_LEVEL (from the service group's
// service); the rest at passive level.
struct IMiniportWaveCyclicStream : IUnknown {
    virtual NTSTATUS SetFormat(const KSDATAFORMAT* dataFormat) = 0;
    // Returns the interval in force, in milliseconds.
    virtual ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    // Byte offset in the DMA buffer.
    virtual NTSTATUS GetPosition(PULONG position) = 0;
    // Bytes in, 100-nanosecond units out.
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG physicalPosition) = 0;
    virtual void Silence(PVOID buffer, ULONG byteCount) = 0;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

struct IMiniportTopology : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) = 0;
};
struct IMiniportWaveCyclic : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) = 0;
    // Opens a stream on `pin` in `dataFormat` (the port's, valid for the
    // stream's life). On success the stream, its DMA channel and its service
    // group are the caller's, one reference each; on failure all three are null.
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                               BOOLEAN capture, const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel,
                               PSERVICEGROUP* serviceGroup) = 0;
};
// DirectMusic events and the interfaces they move through ----------------------------------

// 100-nanosecond units of a master clock.
using REFERENCE_TIME = LONGLONG;

inline constexpr IID IID_IMXF = com::guid("{DD260C09-1367-462B-A7CA-B75D88C72F8C}");
inline constexpr IID IID_IAllocatorMXF = com::guid("{DB1C6AFB-881D-4EC9-9340-750FEC451753}");
inline constexpr IID IID_IMasterClock = com::guid("{61C9DF30-622B-4B77-ACD9-FBA1B053D9B0}");
inline constexpr IID IID_IMusicTechnology = com::guid("{E61A8649-3E4C-4331-81A7-D377057A023C}");

// usFlags of an event.
inline constexpr USHORT DMUS_KEF_EVENT_COMPLETE = 0x0000;
inline constexpr USHORT DMUS_KEF_EVENT_INCOMPLETE = 0x0001;  // more bytes of the message follow
inline constexpr USHORT DMUS_KEF_PACKAGE_EVENT = 0x0002;     // uData.peMXF holds a list of events

// One event: up to sizeof(PBYTE) bytes inline in uData.abData, longer ones
// through uData.pbData (a buffer of the allocator's). Events link through
// pNextEvt into lists.
struct DMUS_KERNEL_EVENT {
    UCHAR bReserved;
    UCHAR cbStruct;
    USHORT cbEvent;  // MIDI bytes of the event
    USHORT usChannelGroup;
    USHORT usFlags;
    REFERENCE_TIME ullPresTime100ns;
    ULONGLONG ullBytePosition;
    DMUS_KERNEL_EVENT* pNextEvt;
    union {
        UCHAR abData[sizeof(UCHAR*)];
        UCHAR* pbData;
        DMUS_KERNEL_EVENT* peMXF;
    } uData;
};
using PDMUS_KERNEL_EVENT = DMUS_KERNEL_EVENT*;
static_assert(sizeof(DMUS_KERNEL_EVENT) == 40);
inline constexpr USHORT kDmusInlineBytes = sizeof(UCHAR*);

// Whether an event's bytes lie inline.
inline bool DmusInline(const DMUS_KERNEL_EVENT& event) { return event.cbEvent <= kDmusInlineBytes; }

enum DMUS_STREAM_TYPE : LONG {
    DMUS_STREAM_MIDI_INVALID = -1,
    DMUS_STREAM_MIDI_RENDER = 0,
    DMUS_STREAM_MIDI_CAPTURE = 1,
};

// A stage events pass through: a stream of a MIDI miniport, or a sink of the
// port's. PutMessage takes a list and owns it from then on (it returns what
// it is done with to the allocator). DISPATCH_LEVEL or below; never waits.
struct IMXF;
using PMXF = IMXF*;
struct IMXF : IUnknown {
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS PutMessage(PDMUS_KERNEL_EVENT event) = 0;
    virtual NTSTATUS ConnectOutput(PMXF sink) = 0;
    virtual NTSTATUS DisconnectOutput(PMXF sink) = 0;
};

// The port's pool of events and of buffers for long ones. GetMessage hands
// out one zeroed event (null and STATUS_INSUFFICIENT_RESOURCES when the pool
// is empty); PutMessage (of IMXF) takes back a whole list, with the buffers
// of its long events. Nothing is allocated after the pool is made.
struct IAllocatorMXF : IMXF {
    virtual NTSTATUS GetMessage(PDMUS_KERNEL_EVENT* event) = 0;
    virtual USHORT GetBufferSize() = 0;
    virtual NTSTATUS GetBuffer(UCHAR** buffer) = 0;
    virtual NTSTATUS PutBuffer(UCHAR* buffer) = 0;
};
using PAllocatorMXF = IAllocatorMXF*;

// The time events are presented against. Any level.
struct IMasterClock : IUnknown {
    virtual NTSTATUS GetTime(REFERENCE_TIME* time) = 0;
};
using PMASTERCLOCK = IMasterClock*;

// What kind of device a MIDI miniport stands for (its data ranges carry it).
struct IMusicTechnology : IUnknown {
    virtual NTSTATUS SetTechnology(const GUID* technology) = 0;
};

inline constexpr IID IID_IMidiCaptureStatistics = com::guid("{5B0E9A7C-3D41-4F8E-9C26-B17A4E0D3F58}");
// What a MIDI capture stream could not keep, for monitors: packets it dropped
// because its queue was full. Answered by a capture stream's QueryInterface;
// any level.
struct IMidiCaptureStatistics : IUnknown {
    virtual ULONGLONG DroppedPackets() = 0;
};

struct IMiniportDMus : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTDMUS port,
                          PSERVICEGROUP* serviceGroup) = 0;
    // The port's service of the miniport's group, before its capture streams'. DISPATCH_LEVEL.
    virtual void Service() = 0;
    // Opens a stream on `pin`. The allocator and master clock are the port's
    // and outlive the stream. On success the stream (one reference) and, for
    // a capture stream, the service group to join (one reference) are the
    // caller's; on failure both are null. Passive level.
    virtual NTSTATUS NewStream(PMXF* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                               DMUS_STREAM_TYPE streamType, const KSDATAFORMAT* dataFormat, PSERVICEGROUP* serviceGroup,
                               PAllocatorMXF allocator, PMASTERCLOCK masterClock, ULONGLONG* schedulePreFetch) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;
using PMINIPORTDMUS = IMiniportDMus*;

// Miniport creation function signature the driver hands InstallSubdevice.
using PFNCREATEINSTANCE = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// Power -----------------------------------------------------------------------

enum DEVICE_POWER_STATE : LONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

enum SYSTEM_POWER_STATE : LONG {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

struct IAdapterPowerManagement : IUnknown {
    virtual void PowerChangeState(POWER_STATE newState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

// Registry keys ---------------------------------------------------------------

// Access rights, value types and dispositions: platform/registry/key_constants.h.

enum PNP_REGKEY_TYPE : ULONG {
    GeneralRegistryKey = 0,
    DeviceRegistryKey = 1,
    DriverRegistryKey = 2,
    HwProfileRegistryKey = 3,
    DeviceInterfaceRegistryKey = 4,
};

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                       PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

enum KEY_VALUE_INFORMATION_CLASS : LONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
inline constexpr ULONG kKeyValuePartialHeaderSize = 12;
static_assert(__builtin_offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == kKeyValuePartialHeaderSize);

struct IRegistryKey;
using PREGISTRYKEY = IRegistryKey*;

struct IRegistryKey : IUnknown {
    // STATUS_OBJECT_NAME_NOT_FOUND for a missing value; STATUS_BUFFER_OVERFLOW
    // (header written) or STATUS_BUFFER_TOO_SMALL when the record does not fit,
    // with the length it needs in resultLength.
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                                   PVOID keyValueInformation, ULONG length, PULONG resultLength) = 0;
    virtual NTSTATUS SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) = 0;
    virtual NTSTATUS NewSubKey(PREGISTRYKEY* subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                               POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};

// Services ----------------------------------------------------------------------

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Bytes of the device extension the port class library keeps for itself.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
NTSTATUS PcNewMiniport(PMINIPORT* outMiniport, REFCLSID classId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PVOID subDevice,
                          POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition);
