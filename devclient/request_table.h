// The requests CDeviceInterface sends: for each method, the property id, the
// verb and the value it travels in. One row per method, in the order of the
// class; the header of every request and the size of its value come from here.
//
// Used by device_interface.cpp only. Data, no behaviour.
#pragma once

#include <array>
#include <cstdint>

#include "common/device_control.h"
#include "platform/ks/ks.h"

namespace devclient {

// Looks requests up by position: row() uses the enumerator's number as an index into kRequests, so
// the enumerators and the rows must stand in the same order, which a static_assert checks at
// compile time. A row holds the property id, the verb and the kind of value, and valueSize() turns
// that kind into a byte count taken from the structs themselves. Everything is constant, so calls
// need no set-up and no particular order.
enum class Request : uint8_t {
    GetSettings,
    SetSettings,
    SaveSettings,
    GetBufferFrames,
    GetStatus,
    SetClientEvent,
    SetBufferIndex,
    ClearClientCapture,
    ClearAllBuffers,
    GetLatencySetting,
    SetLatencySetting,
    IsAsioClientActive,
    SetDeviceSampleRate,
    SetAsioBuffer,
    SetAsioRunState,
    MapSharedBuffer,
    UnmapSharedBuffer,
    SetOutputReady,
    IsDfuMode,
    GetDeviceIds,
    DfuCommandF0,
    DfuCommandF1,
    DfuCommandF2,
    DfuCommandF3,
    DfuDetach,
    DfuGetState,
    DfuGetStatus,
    DfuClearStatus,
    DfuAbort,
    DfuCommandF5,
    DfuCommandF6,
    DfuDownload,
    DfuUpload,
};

// What the output buffer is.
enum class Value : uint8_t {
    Settings,  // the caller's DeviceSettingsBlock
    Status,    // the caller's DeviceStatusBlock
    Record,    // a DeviceControlRecord, id in its first word
    Dfu,       // a DfuRecord, id in its first word
};

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when a new Value is added.
constexpr uint32_t valueSize(Value value) {
    switch (value) {
        case Value::Settings: return sizeof(velmo::DeviceSettingsBlock);
        case Value::Status: return sizeof(velmo::DeviceStatusBlock);
        case Value::Record: return sizeof(velmo::DeviceControlRecord);
        case Value::Dfu: return sizeof(velmo::DfuRecord);
    }
    // Reached only by a number cast to Value that matches none of the enumerators.
    return 0;
}

// The id alone does not identify a row: kPropLatency and kPropSharedBuffer each appear twice, and
// there the verb tells the two requests apart. A get on kPropSharedBuffer maps the buffer, a set
// unmaps it.
struct RequestRow {
    // Repeats the row's own index so that rowsInRequestOrder() can compare the two; row() does not
    // read it.
    Request request;
    uint32_t id;
    uint32_t verb;  // KSPROPERTY_TYPE_GET or KSPROPERTY_TYPE_SET
    Value value;
};

inline constexpr uint32_t kGet = KSPROPERTY_TYPE_GET;
inline constexpr uint32_t kSet = KSPROPERTY_TYPE_SET;

// A new request needs its enumerator, a row at the same position and a higher count here. With a
// row too few, the last element would be zero-filled, its request would read as GetSettings (0) at
// index 32, and the order check would fail.
inline constexpr std::array<RequestRow, 33> kRequests = {{
    {Request::GetSettings, velmo::kPropGetSettings, kGet, Value::Settings},
    {Request::SetSettings, velmo::kPropSetSettings, kSet, Value::Settings},
    {Request::SaveSettings, velmo::kPropSaveSettings, kSet, Value::Record},
    {Request::GetBufferFrames, velmo::kPropBufferFrames, kGet, Value::Record},
    {Request::GetStatus, velmo::kPropStatus, kGet, Value::Status},
    {Request::SetClientEvent, velmo::kPropClientEvent, kSet, Value::Record},
    {Request::SetBufferIndex, velmo::kPropBufferSwitched, kSet, Value::Record},
    {Request::ClearClientCapture, velmo::kPropClearClientCapture, kSet, Value::Record},
    {Request::ClearAllBuffers, velmo::kPropClearAllBuffers, kSet, Value::Record},
    {Request::GetLatencySetting, velmo::kPropLatency, kGet, Value::Record},
    {Request::SetLatencySetting, velmo::kPropLatency, kSet, Value::Record},
    {Request::IsAsioClientActive, velmo::kPropAsioEventRegistered, kGet, Value::Record},
    {Request::SetDeviceSampleRate, velmo::kPropSampleRate, kSet, Value::Record},
    {Request::SetAsioBuffer, velmo::kPropChannelBuffer, kSet, Value::Record},
    {Request::SetAsioRunState, velmo::kPropRunState, kSet, Value::Record},
    {Request::MapSharedBuffer, velmo::kPropSharedBuffer, kGet, Value::Record},
    {Request::UnmapSharedBuffer, velmo::kPropSharedBuffer, kSet, Value::Record},
    {Request::SetOutputReady, velmo::kPropOutputReady, kSet, Value::Record},
    {Request::IsDfuMode, velmo::kPropDfuOnly, kGet, Value::Record},
    {Request::GetDeviceIds, velmo::kPropDeviceIds, kGet, Value::Record},
    {Request::DfuCommandF0, velmo::kPropDfuCommandF0, kSet, Value::Dfu},
    {Request::DfuCommandF1, velmo::kPropDfuCommandF1, kSet, Value::Dfu},
    {Request::DfuCommandF2, velmo::kPropDfuCommandF2, kSet, Value::Dfu},
    {Request::DfuCommandF3, velmo::kPropDfuCommandF3, kSet, Value::Dfu},
    {Request::DfuDetach, velmo::kPropDfuDetach, kSet, Value::Dfu},
    {Request::DfuGetState, velmo::kPropDfuGetState, kGet, Value::Dfu},
    {Request::DfuGetStatus, velmo::kPropDfuGetStatus, kGet, Value::Dfu},
    {Request::DfuClearStatus, velmo::kPropDfuClearStatus, kSet, Value::Dfu},
    {Request::DfuAbort, velmo::kPropDfuAbort, kSet, Value::Dfu},
    {Request::DfuCommandF5, velmo::kPropDfuCommandF5, kSet, Value::Dfu},
    {Request::DfuCommandF6, velmo::kPropDfuCommandF6, kSet, Value::Dfu},
    {Request::DfuDownload, velmo::kPropDfuDownload, kSet, Value::Dfu},
    {Request::DfuUpload, velmo::kPropDfuUpload, kGet, Value::Dfu},
}};

// Walks the rows, not the enumerators. If the first two rows were swapped, index 0 would hold
// SetSettings (1) and the result would be false.
constexpr bool rowsInRequestOrder() {
    for (size_t i = 0; i < kRequests.size(); ++i)
        if (static_cast<size_t>(kRequests[i].request) != i) return false;
    return true;
}
static_assert(rowsInRequestOrder(), "kRequests is indexed by Request");

// The index is not range-checked, so only named enumerators may be passed. GetStatus is 4 and
// yields the fifth row. The reference points into static data and stays valid.
constexpr const RequestRow& row(Request request) { return kRequests[static_cast<size_t>(request)]; }

}  // namespace devclient
