// The wave filter's format work: reading data formats and ranges that come
// from outside, answering data-range intersections with the 64-, 90- and
// 104-byte results, and deciding whether a stream may open in a format.
//
// Everything a requester hands in is outside input: its FormatSize is checked
// before any byte past the 64-byte header is read, and every read and write
// goes through memcpy, because the buffers carry no alignment promise. A
// record too short for what its header claims to be is refused, never read
// past.
//
// Passive level (the port serialises these per filter). No state, no lock,
// no allocation; the adapter is asked only for its rate decisions.
#pragma once

#include "driver/adapter/adapter_common.h"
#include "driver/wave/wave_description.h"

namespace velmo::wave {

// Sizes of what the intersection hands back and of the records it reads.
inline constexpr ULONG kHeaderSize = sizeof(KSDATAFORMAT);                                           // 64
inline constexpr ULONG kAudioRangeSize = sizeof(KSDATARANGE_AUDIO);                                  // 88
inline constexpr ULONG kWaveFormatSize = kWaveFormatExFormatSize;                                    // 82
inline constexpr ULONG kExtensibleSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);                  // 104
inline constexpr USHORT kExtensibleExtraSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);  // 22
static_assert(kHeaderSize == 64 && kAudioRangeSize == 88 && kWaveFormatSize == 82 && kExtensibleSize == 104);
static_assert(kExtensibleExtraSize == 22);

// The DSOUND-specifier result: the header, a flags word and a control word (both
// 0), then a plain WAVEFORMATEX (tag 1, no extra bytes). 90 bytes have no room
// for the extensible fields.
inline constexpr ULONG kDsoundFlagsOffset = kHeaderSize;
inline constexpr ULONG kDsoundControlOffset = kHeaderSize + 4;
inline constexpr ULONG kDsoundWaveFormatOffset = kHeaderSize + 8;
inline constexpr ULONG kDsoundSize = kDsoundWaveFormatOffset + sizeof(WAVEFORMATEX);
static_assert(kDsoundSize == 90);

// Non-PCM formats the adapter plays in passthrough (IEC 61937 over S/PDIF):
// Dolby AC-3 and WMA Pro. They cannot pass ValidateFormat; a stream that ends
// up in one through SetFormat turns passthrough off when it closes.
inline constexpr USHORT kTagDolbyAc3Spdif = 0x0092;
inline constexpr USHORT kTagWmaSpdif = 0x0164;
constexpr bool isPassthroughTag(USHORT tag) { return tag == kTagDolbyAc3Spdif || tag == kTagWmaSpdif; }

// Front left and right, or front centre for one channel.
constexpr ULONG channelMask(ULONG channels) { return channels == 1 ? KSAUDIO_SPEAKER_MONO : KSAUDIO_SPEAKER_STEREO; }

// Copies the 64-byte header; false (nothing read) for null or a FormatSize
// below 64.
bool ReadHeader(const KSDATAFORMAT* format, KSDATAFORMAT* header);
// Copies a KSDATARANGE_AUDIO; false (nothing read) unless FormatSize covers its 88 bytes.
bool ReadAudioRange(const KSDATARANGE* range, KSDATARANGE_AUDIO* audio);
// Copies the WAVEFORMATEX right after the header; false (nothing read) unless
// FormatSize covers its 18 bytes.
bool ReadWaveFormat(const KSDATAFORMAT* format, WAVEFORMATEX* wave);

// The intersection of a client range with one of the pin's own ranges on a
// system of version 6.0 or later. `resultSize` receives the result's size on
// success and on the size query (buffer size 0, STATUS_BUFFER_OVERFLOW).
// STATUS_INVALID_PARAMETER for a client range that is not audio PCM (unless
// its specifier is NONE) or too short for the audio range it claims to be;
// STATUS_NO_MATCH when no stereo format in the device's rates fits, or the
// own range is not an audio range (the bridge pins).
NTSTATUS IntersectPcm(IAdapterCommon& adapter, ULONG pin, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                      ULONG bufferSize, PVOID buffer, PULONG resultSize);
// The same on older systems: always the 104-byte extensible result at the
// rate in force; STATUS_NO_MATCH for a client width too large for the wave
// format to carry.
NTSTATUS IntersectPcmLegacy(IAdapterCommon& adapter, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                            ULONG bufferSize, PVOID buffer, PULONG resultSize);

// Whether a stream may open in `format`: STATUS_INVALID_DEVICE_REQUEST for a
// format that is not stereo PCM of 16, 24 or 32 bits within `limits` (or is
// too short to hold its wave format), STATUS_INVALID_PARAMETER for a rate the
// adapter would not run at now.
NTSTATUS ValidateFormat(IAdapterCommon& adapter, const FormatLimits& limits, const KSDATAFORMAT* format);

}  // namespace velmo::wave
