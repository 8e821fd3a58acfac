// UsbDevice: the USB side of one device for the kernel driver. It owns copies
// of the device and configuration descriptors, the configuration handle, one
// copy per interface of the interface information the bus driver returned, and
// a table of up to 30 pipes pointing into those copies; it selects alternate
// settings, sends URBs synchronously and issues class requests to interfaces.
// It also carries the bulk MIDI transport (midi_transport.cpp): four bulk IN
// transfers kept pending while MIDI is in use, and a send queue of event
// packets that a 200 us timer sends one per bulk OUT transfer.
//
// Every operation runs at passive level and may wait (SubmitUrb does); the
// adapter calls them under its mutex. Completion and timer routines only read
// the published pipe handles and the MIDI transfer sets. QueueMidiOutWord and
// IsMidiOutQueueEmpty may be called at dispatch level. Nothing here touches
// paged memory; the MIDI data path allocates only a send queue node, and only
// while the queue is longer than it has ever been.
#pragma once

#include "common/usb_protocol.h"
#include "driver/common/usb_queue.h"
#include "driver/usb/bulk_transfer_set.h"
#include "driver/usb/urb_submission.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/km/timer.h"
#include "platform/usb/urb.h"

class UsbStreamClient;

// Who a descriptor request addresses (the URB function follows from it).
enum class UsbRecipient : ULONG {
    Device = 0,
    Interface = 1,
    Endpoint = 2,
};

class UsbDevice : public km::PoolObject {
public:
    static constexpr ULONG kPipeTableSize = 30;
    // Firmware-update interface index until a configuration names one.
    static constexpr ULONG kDefaultDfuInterfaceIndex = velmo::kUpdateInterface;
    // bmRequestType of a device-to-host class request to an interface; any
    // other direction code is host-to-device.
    static constexpr UCHAR kClassIn = velmo::kClassInterfaceIn;
    static constexpr UCHAR kClassOut = velmo::kClassInterfaceOut;

    // Only the lower device is used: every URB goes there. The adapter is not
    // reference counted; it outlives this object.
    UsbDevice(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT lowerDevice,
              UsbStreamClient* adapter);
    virtual ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Reads the descriptors and selects the configuration.
    virtual NTSTATUS Init();

    // One descriptor read with `retries` further attempts; on success the
    // caller owns *buffer (`length` bytes, free with ExFreePoolWithTag).
    NTSTATUS GetDescriptor(UsbRecipient recipient, UCHAR type, UCHAR index, USHORT languageId, ULONG retries,
                           ULONG length, PVOID* buffer);

    // Alternate setting 0 of every interface; builds the interface copies, the
    // pipe table, the bulk pipes and the firmware-update fields.
    NTSTATUS SelectConfiguration();
    // Selects one alternate setting; the pipe table then holds the first pipe
    // of every interface. The bulk pipe handles do not change.
    NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
    // Unconfigured state; frees the interface copies and empties the pipe table.
    NTSTATUS Unconfigure();

    // Synchronous IOCTL_INTERNAL_USB_SUBMIT_URB to the lower device.
    NTSTATUS SubmitUrb(PURB urb);
    // Resets one pipe, clearing a stall.
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    // One class request to an interface: IN exactly when `direction` is 0xA1.
    // `transferred` (optional) receives the data stage's length.
    NTSTATUS ClassRequest(UCHAR direction, UCHAR request, USHORT value, USHORT index, PVOID buffer, USHORT length,
                          PUSHORT transferred = nullptr);

    bool HasBulkPipes() const;
    // idVendor, idProduct, bcdDevice; false without a device descriptor or
    // when any output is missing.
    bool QueryDeviceIds(PULONG vendorId, PULONG productId, PULONG release) const;
    ULONG IsDfuOnly() const { return dfuOnly_; }
    ULONG GetDfuInterfaceIndex() const { return dfuInterfaceIndex_; }

    // What the streaming and MIDI transfers use (read-only).
    ULONG PipeCount() const { return pipes_.count; }
    const USBD_PIPE_INFORMATION* Pipe(ULONG index) const {
        return index < pipes_.count ? pipes_.entries[index] : nullptr;
    }
    ULONG InterfaceCount() const { return interfaces_ ? interfaceCount_ : 0; }
    const USBD_INTERFACE_INFORMATION* Interface(ULONG index) const {
        return index < InterfaceCount() ? interfaces_[index] : nullptr;
    }
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle_; }
    USBD_PIPE_HANDLE BulkInPipe() const { return bulkInPipe_; }
    USBD_PIPE_HANDLE BulkOutPipe() const { return bulkOutPipe_; }
    ULONG BulkInMaxPacket() const { return bulkInMaxPacket_; }
    ULONG BulkOutMaxPacket() const { return bulkOutMaxPacket_; }

    // The bulk MIDI transport. Start: allocate the direction's set (no pipe of
    // that direction: STATUS_INVALID_HANDLE; an allocation failure:
    // STATUS_INSUFFICIENT_RESOURCES, nothing kept), reset the pipe, then IN
    // submits its four transfers, OUT arms the send timer. A start that fails
    // leaves the direction stopped; one of a running direction stops it first.
    // Stop: OUT stops the timer; both cancel what the bus holds, wait for it
    // and free the set (STATUS_INVALID_PARAMETER when stopped). Passive level.
    NTSTATUS StartMidiIn();
    NTSTATUS StartMidiOut();
    NTSTATUS StopMidiOut();
    NTSTATUS StopMidiIn();
    // Appends one event packet to the send queue; false for a null pointer or
    // when no queue node can be had. Packets queued while OUT is stopped are
    // sent after its next start. Any level up to dispatch.
    bool QueueMidiOutWord(const ULONG* word);
    bool IsMidiOutQueueEmpty() const { return sendQueue_.IsEmpty(); }
    bool MidiInRunning() const { return midiIn_ != nullptr; }
    bool MidiOutRunning() const { return midiOut_ != nullptr; }

protected:
    // Whether the configuration has a clock source descriptor, and its
    // bClockID (byte 3), which addresses the sampling-frequency requests.
    bool HasClockSource() const { return clockSource_ != nullptr; }
    UCHAR ClockSourceId() const;
    const USB_DEVICE_DESCRIPTOR* DeviceDescriptor() const { return deviceDescriptor_; }
    UsbStreamClient* Adapter() const { return adapter_; }
    // Where asynchronous transfers go, with their own request packets.
    PDEVICE_OBJECT LowerDevice() const { return lowerDevice_; }

private:
    struct PipeTable {
        PUSBD_PIPE_INFORMATION entries[kPipeTableSize];
        ULONG count;
    };

    NTSTATUS ReadConfiguration();
    NTSTATUS CopyInterfaces(PURB urb, ULONG count);
    void ReleaseInterfaces();
    void ClearBulkPipes();
    void AppendPipe(PUSBD_PIPE_INFORMATION pipe);

    PDEVICE_OBJECT lowerDevice_ = nullptr;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor_ = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR configuration_ = nullptr;  // wTotalLength bytes
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    PUSBD_INTERFACE_INFORMATION* interfaces_ = nullptr;  // interfaceCount_ owned copies
    ULONG interfaceCount_ = 0;
    PipeTable pipes_{};
    UsbStreamClient* adapter_ = nullptr;
    const UCHAR* clockSource_ = nullptr;  // into configuration_
    USBD_PIPE_HANDLE bulkInPipe_ = nullptr;
    USBD_PIPE_HANDLE bulkOutPipe_ = nullptr;
    ULONG bulkInMaxPacket_ = 0;
    ULONG bulkOutMaxPacket_ = 0;

    // The MIDI transport (midi_transport.cpp).
    using Submission = velmo::Submission;
    NTSTATUS AllocateSet(velmo::BulkDirection direction, velmo::BulkTransferSet*& set);
    void ReleaseSet(velmo::BulkTransferSet*& set);
    NTSTATUS StopSet(velmo::BulkTransferSet*& set);
    Submission SubmitBulk(velmo::BulkTransfer& transfer, NTSTATUS* status);
    Submission SubmitIn(velmo::BulkTransfer& transfer, NTSTATUS* status);
    void RetireIn(velmo::BulkTransfer& transfer);
    void FinishOut(velmo::BulkTransfer& transfer);
    void DeliverMidiIn(velmo::BulkTransfer& transfer);
    void SendPendingMidiOut();
    void ArmSendTimer(LONGLONG dueIn100ns);
    void WakeSendTimer();
    void QuiesceSendTimer();
    static NTSTATUS MidiInComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static NTSTATUS MidiOutComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static void SendTimerRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

    velmo::BulkTransferSet* midiIn_ = nullptr;
    velmo::BulkTransferSet* midiOut_ = nullptr;
    velmo::UsbQueue sendQueue_;
    KTIMER sendTimer_;
    KDPC sendDpc_;
    // 1 while the send timer may re-arm itself.
    LONG sending_ = 0;
    // 1 while the send timer sleeps because nothing is queued; the next
    // queued word wakes it (WakeSendTimer).
    LONG sendIdle_ = 0;
    // Timer arms not yet ended: counted before each KeSetTimer, ended by the
    // routine's run or by a cancel that caught it. Zero: no routine can run.
    LONG sendArms_ = 0;
    // The IN set's stop flag and the lock its resubmissions and the stop's
    // cancels take, so no transfer goes back to the bus past the cancel.
    LONG midiInStopping_ = 0;
    KSPIN_LOCK midiInLock_;
    ULONG dfuOnly_ = 0;
    ULONG dfuInterfaceIndex_ = kDefaultDfuInterfaceIndex;
};
