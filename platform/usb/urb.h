// USB request blocks: the records the driver hands the bus driver with
// IOCTL_INTERNAL_USB_SUBMIT_URB. Layouts and sizes are those of the 64-bit
// platform, checked below; the driver allocates URBs by these sizes.
#pragma once

#include <cstddef>

#include "platform/km/io.h"
#include "platform/usb/descriptors.h"

using USBD_STATUS = LONG;
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The top bit of the code marks failure. The failing values do not fit a positive LONG, so they
// are written unsigned and cast, which makes them negative and lets USBD_SUCCESS test only the
// sign.
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_CRC = USBD_STATUS(0xC0000001u);
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = USBD_STATUS(0xC0000004u);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = USBD_STATUS(0xC0000005u);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = USBD_STATUS(0xC000000Cu);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = USBD_STATUS(0x80000200u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = USBD_STATUS(0x80000300u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = USBD_STATUS(0x80000600u);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = USBD_STATUS(0x80000900u);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = USBD_STATUS(0xC0001000u);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = USBD_STATUS(0xC0007000u);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = USBD_STATUS(0xC0010000u);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = USBD_STATUS(0xC0020000u);
inline constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = USBD_STATUS(0xC0000A00u);
inline constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = USBD_STATUS(0xC0000B00u);

// USBD_STATUS_PENDING (0x40000000) is positive and passes too, so true means "has not failed", not
// "has finished". 0x80000200 as a LONG is negative and fails. statusForUsbd falls back on this
// test for codes its table lacks.
inline constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }

inline constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
// CTL_CODE packs device type << 16, access << 14, function << 2 and method: 0x22 << 16, 0, 0 and 3
// give 0x220003. The check below pins that value, since submitter and bus must agree on it.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

// Hdr.Function holds one of these codes and decides which member of URB describes the rest of the
// block: 0x000A goes with UrbIsochronousTransfer, for example.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;

// Direction is bit 0 alone, and OUT is that bit being clear, so OUT can't be found by masking with
// its own constant. The flags combine: an IN transfer started as soon as possible carries 1 | 4 =
// 5.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;

// The fixed LONG base keeps the enum at 4 bytes, which puts PipeHandle at offset 8 and the pipe
// record at 24 bytes.
enum USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of this record, pipes included
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but really NumberOfPipes long. Four bytes of padding after
    // NumberOfPipes align the array to offset 24.
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// Bytes of an interface record with `pipes` pipe records.
inline constexpr ULONG interfaceInformationSize(ULONG pipes) {
    // Counts from the array's offset because sizeof the record already includes one pipe. No pipes
    // give 24 bytes, two give 24 + 2 * 24 = 72.
    return ULONG(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// Each packet has its own status, so one can fail while its neighbours succeed. With 4-byte
// alignment the records pack at 12 bytes each.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};

// Comes first in every URB structure, so Function and Status can be read through any member of the
// union. The fields take 20 bytes; padding to 24 aligns the pointer or handle that follows.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// 64 bytes of scratch space for the bus while it holds the URB. It lies at offset 64 in both
// transfer structures and both control ones.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// With a null descriptor the block may end at byte 40, right before Interface, so the descriptor
// has to be checked before Interface is read.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // first of the records that follow
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// Up to the end of hca the fields lie at the same offsets as in a bulk transfer, with Reserved in
// the place of PipeHandle. The request's own fields start at byte 128.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // NumberOfPackets entries follow, starting at byte 140. A URB with 8 packets therefore needs
    // 140 + 8 * 12 = 236 bytes, while sizeof covers only one packet.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// sizeof(URB) is not the size of a given request: an unconfigure block is 40 bytes, and an
// isochronous one grows with its packets. Copying a URB by value could read past a short block or
// cut off a long one.
union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
};
using PURB = URB*;

// A changed field type or packing would shift what the driver and the bus read from the same
// memory; these checks turn that into a build error.
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40, "unconfigure sends a 40-byte URB");
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32, "56 + 24 per pipe with its record");
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);

// Bytes of a select-interface URB for an interface with `pipes` endpoints.
inline constexpr ULONG selectInterfaceUrbSize(ULONG pipes) {
    // Adds the 32 bytes before the interface record to that record's size.
    // sizeof(_URB_SELECT_INTERFACE) would be right for exactly one pipe only; an interface without
    // endpoints needs 32 + 24 = 56.
    return ULONG(offsetof(_URB_SELECT_INTERFACE, Interface)) + interfaceInformationSize(pipes);
}
static_assert(selectInterfaceUrbSize(2) == 56 + 24 * 2);
