// The device-control property set (KSPROPSETID_DeviceControl): the one table
// of its items - id, the verbs the topology filter declares, and for each
// served verb the adapter operation and the minimum value size - and the one
// handler routine that maps a request onto IAdapterCommon. The topology
// miniport builds its filter automation table from the same table, and tests
// read it to know which ids and verbs exist.
//
// The handler runs at passive level in the requester's thread, concurrently
// with other requests, and takes no lock of its own (property 16 holds the
// adapter's buffer lock around its call). It never allocates and never
// touches a value byte before the size check has passed.
#pragma once

#include <array>
#include <cstddef>

#include "common/device_control.h"
#include "driver/adapter/adapter_common.h"

namespace velmo {

// What a verb of an item does.
enum class ControlAction : UCHAR {
    NotDeclared,  // the filter does not list the verb; the library refuses it
    NotServed,    // listed, but the handler refuses it (STATUS_INVALID_PARAMETER)
    NoEffect,
    GetSettings,
    ApplySettings,
    SaveSettings,
    GetBufferFrames,
    GetStatus,
    RegisterClientEvent,
    BufferSwitched,
    ClearClientCapture,
    ClearAllBuffers,
    GetLatencyCode,
    SetLatencyCode,
    QueryClientEvent,
    ChangeSampleRate,
    SetChannelBuffer,
    SetClientRunState,
    MapSharedBuffer,
    UnmapSharedBuffer,
    OutputReady,
    ExchangeClientPointers,
    IsDfuOnly,
    GetDeviceIds,
    DfuRequest,
};

struct ControlVerb {
    ControlAction action;
    // The record the verb carries; a smaller value is refused. A served get
    // other than a firmware request reports exactly this many bytes.
    ULONG minimumSize;

    constexpr bool declared() const { return action != ControlAction::NotDeclared; }
    constexpr bool served() const { return declared() && action != ControlAction::NotServed; }
};

struct DeviceControlItem {
    ULONG id;
    ControlVerb get;
    ControlVerb set;

    // The item flags the automation table gives it.
    constexpr ULONG declaredVerbs() const {
        return (get.declared() ? PCPROPERTY_ITEM_FLAG_GET : 0) | (set.declared() ? PCPROPERTY_ITEM_FLAG_SET : 0);
    }
};

namespace control_table {

using A = ControlAction;
inline constexpr ULONG kSettings = sizeof(DeviceSettingsBlock);
inline constexpr ULONG kStatus = sizeof(DeviceStatusBlock);
inline constexpr ULONG kRecord = sizeof(DeviceControlRecord);
inline constexpr ULONG kDfu = sizeof(DfuRecord);
inline constexpr ControlVerb kNone{A::NotDeclared, 0};
inline constexpr ControlVerb kRefused{A::NotServed, 0};

constexpr DeviceControlItem dfuSet(ULONG id) { return {id, kNone, {A::DfuRequest, kDfu}}; }
constexpr DeviceControlItem dfuGet(ULONG id) { return {id, {A::DfuRequest, kDfu}, kNone}; }

}  // namespace control_table

// Every item of the set, in id order.
inline constexpr std::array<DeviceControlItem, 34> kDeviceControlItems = [] {
    using namespace control_table;
    return std::array<DeviceControlItem, 34>{{
        {kPropGetSettings, {A::GetSettings, kSettings}, kNone},
        {kPropSetSettings, kNone, {A::ApplySettings, kSettings}},
        {kPropSaveSettings, kNone, {A::SaveSettings, kRecord}},
        {kPropBufferFrames, {A::GetBufferFrames, kRecord}, {A::NoEffect, kRecord}},
        {kPropStatus, {A::GetStatus, kStatus}, kNone},
        {kPropClientEvent, kNone, {A::RegisterClientEvent, kRecord}},
        {kPropBufferSwitched, kNone, {A::BufferSwitched, kRecord}},
        {kPropClearClientCapture, kNone, {A::ClearClientCapture, kRecord}},
        {kPropClearAllBuffers, kNone, {A::ClearAllBuffers, kRecord}},
        {kPropLatency, {A::GetLatencyCode, kRecord}, {A::SetLatencyCode, kRecord}},
        {kPropAsioEventRegistered, {A::QueryClientEvent, kRecord}, kNone},
        {kPropSampleRate, kNone, {A::ChangeSampleRate, kRecord}},
        {kPropChannelBuffer, kNone, {A::SetChannelBuffer, kRecord}},
        {kPropRunState, kNone, {A::SetClientRunState, kRecord}},
        {kPropSharedBuffer, {A::MapSharedBuffer, kRecord}, {A::UnmapSharedBuffer, kRecord}},
        {kPropOutputReady, kNone, {A::OutputReady, kRecord}},
        {kPropUnserved17, kRefused, kNone},
        {kPropClientPointers, {A::ExchangeClientPointers, kRecord}, {A::ExchangeClientPointers, kRecord}},
        {kPropUnserved30, kNone, kRefused},
        {kPropDfuOnly, {A::IsDfuOnly, kRecord}, kNone},
        {kPropDeviceIds, {A::GetDeviceIds, kRecord}, kNone},
        dfuSet(kPropDfuCommandF0),
        dfuSet(kPropDfuCommandF1),
        dfuSet(kPropDfuCommandF2),
        dfuSet(kPropDfuCommandF3),
        dfuSet(kPropDfuDetach),
        dfuGet(kPropDfuGetState),
        dfuGet(kPropDfuGetStatus),
        dfuSet(kPropDfuClearStatus),
        dfuSet(kPropDfuAbort),
        dfuSet(kPropDfuCommandF5),
        dfuSet(kPropDfuCommandF6),
        dfuSet(kPropDfuDownload),
        dfuGet(kPropDfuUpload),
    }};
}();

constexpr bool idsAscend() {
    for (size_t i = 1; i < kDeviceControlItems.size(); ++i)
        if (kDeviceControlItems[i - 1].id >= kDeviceControlItems[i].id) return false;
    return true;
}
static_assert(idsAscend(), "one row per id, in id order");

// The item of an id, or null for an id the set does not have.
constexpr const DeviceControlItem* findDeviceControlItem(ULONG id) {
    for (const DeviceControlItem& item : kDeviceControlItems)
        if (item.id == id) return &item;
    return nullptr;
}

// The automation table items of the set, every one naming `handler`.
constexpr std::array<PCPROPERTY_ITEM, kDeviceControlItems.size()> deviceControlPropertyItems(
    PCPFNPROPERTY_HANDLER handler) {
    std::array<PCPROPERTY_ITEM, kDeviceControlItems.size()> items{};
    for (size_t i = 0; i < items.size(); ++i)
        items[i] = {&KSPROPSETID_DeviceControl, kDeviceControlItems[i].id, kDeviceControlItems[i].declaredVerbs(),
                    handler};
    return items;
}

// Handles one request of the set for `adapter` (the adapter of the topology
// miniport that is the request's major target). Statuses: the USB request's
// for the firmware ids, STATUS_UNSUCCESSFUL for a refused rate (12),
// STATUS_INVALID_PARAMETER for a verb the id does not serve, a value smaller
// than the record or absent, or a firmware data length beyond the value;
// otherwise STATUS_SUCCESS, whatever the adapter operation returned.
NTSTATUS HandleDeviceControlProperty(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request);

}  // namespace velmo
