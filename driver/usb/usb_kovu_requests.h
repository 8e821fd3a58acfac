// The audio-function class requests of the supported device, one table for the
// code that sends them and the tests that check what the device received.
// USB Audio Class 2.0 layout: bRequest 0x01 CUR, 0x02 RANGE; wValue = control
// selector << 8 | channel; wIndex = entity id << 8 | interface 0.
//
// Constant data only; used at passive level by UsbKovu.
#pragma once

#include "common/usb_protocol.h"
#include "platform/com/types.h"

namespace velmo {

// What the data stage carries, and so how UsbKovu fills or reads it.
enum class AudioPayload : UCHAR {
    SampleRate,   // 32-bit Hz (a write sends the three low bytes and a zero)
    RangeBlock,   // the clock's rate ranges, read and not interpreted
    Volume,       // 16-bit level in 1/256 dB: 0x00 then the low byte of -attenuation
    Mute,         // one byte, 1 = muted
    StatusWords,  // four 32-bit words of the device's own meaning
};

// Entity 0 is never a unit or terminal id in USB Audio Class 2.0; here it
// stands for the clock source found in the configuration (its bClockID).
inline constexpr UCHAR kClockSourceEntity = 0;

struct AudioRequest {
    const char* name;
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    UCHAR entity;  // high byte of wIndex
    USHORT wLength;
    AudioPayload payload;
};

enum class AudioRequestId : UCHAR {
    ReadSampleRate,
    WriteSampleRate,
    ReadSampleRateRange,
    FeatureControl1,  // feature controls 1..8 follow in order
    FeatureControl2,
    FeatureControl3,
    FeatureControl4,
    FeatureControl5,
    FeatureControl6,
    FeatureControl7,
    FeatureControl8,
    ReadStatusWords,
    Count,
};

inline constexpr ULONG kFeatureControlCount = 8;

// wValue: control selector in the high byte, channel in the low byte.
constexpr USHORT controlValue(UCHAR selector, UCHAR channel) { return USHORT(selector << 8 | channel); }

// Controls 1-4 address feature unit 10, 5-8 feature unit 11; in each pair the
// odd control is channel 1 and the even one channel 2.
inline constexpr AudioRequest kAudioRequests[] = {
    {"ReadSampleRate", kClassInterfaceIn, kRequestCur, controlValue(kSamplingFrequencyControl, 0), kClockSourceEntity,
     4, AudioPayload::SampleRate},
    {"WriteSampleRate", kClassInterfaceOut, kRequestCur, controlValue(kSamplingFrequencyControl, 0), kClockSourceEntity,
     4, AudioPayload::SampleRate},
    {"ReadSampleRateRange", kClassInterfaceIn, kRequestRange, controlValue(kSamplingFrequencyControl, 0),
     kClockSourceEntity, 256, AudioPayload::RangeBlock},
    {"FeatureControl1", kClassInterfaceOut, kRequestCur, controlValue(kVolumeControl, 1), kPlaybackFeatureUnit, 2,
     AudioPayload::Volume},
    {"FeatureControl2", kClassInterfaceOut, kRequestCur, controlValue(kVolumeControl, 2), kPlaybackFeatureUnit, 2,
     AudioPayload::Volume},
    {"FeatureControl3", kClassInterfaceOut, kRequestCur, controlValue(kMuteControl, 1), kPlaybackFeatureUnit, 1,
     AudioPayload::Mute},
    {"FeatureControl4", kClassInterfaceOut, kRequestCur, controlValue(kMuteControl, 2), kPlaybackFeatureUnit, 1,
     AudioPayload::Mute},
    {"FeatureControl5", kClassInterfaceOut, kRequestCur, controlValue(kVolumeControl, 1), kCaptureFeatureUnit, 2,
     AudioPayload::Volume},
    {"FeatureControl6", kClassInterfaceOut, kRequestCur, controlValue(kVolumeControl, 2), kCaptureFeatureUnit, 2,
     AudioPayload::Volume},
    {"FeatureControl7", kClassInterfaceOut, kRequestCur, controlValue(kMuteControl, 1), kCaptureFeatureUnit, 1,
     AudioPayload::Mute},
    {"FeatureControl8", kClassInterfaceOut, kRequestCur, controlValue(kMuteControl, 2), kCaptureFeatureUnit, 1,
     AudioPayload::Mute},
    {"ReadStatusWords", kClassInterfaceIn, kRequestCur, controlValue(kStatusWordsSelector, 0), kPlaybackFeatureUnit,
     kStatusWordsLength, AudioPayload::StatusWords},
};
static_assert(sizeof(kAudioRequests) / sizeof(kAudioRequests[0]) == ULONG(AudioRequestId::Count));

constexpr const AudioRequest& audioRequest(AudioRequestId id) { return kAudioRequests[ULONG(id)]; }

// The request of feature control 1..8.
constexpr AudioRequestId featureControlId(ULONG control) {
    return AudioRequestId(ULONG(AudioRequestId::FeatureControl1) + control - 1);
}

// wIndex of a request: its entity (or the clock's id) in the high byte, interface 0.
constexpr USHORT audioRequestIndex(const AudioRequest& request, UCHAR clockId) {
    return USHORT((request.entity == kClockSourceEntity ? clockId : request.entity) << 8);
}

}  // namespace velmo
