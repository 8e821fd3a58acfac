// Kernel-streaming types the filters and their clients share: interface
// categories, the property request header and its node forms, the verbs, the
// control code that carries a property request, the basic-support records,
// data ranges, pin and node types, and the audio property set.
//
// Plain data and constants only: included by kernel code (the port class
// library, the miniports) and by user-mode code alike. Layouts are fixed
// widths, the same for every caller; the static_asserts pin the sizes clients
// put on the wire.
#pragma once

#include <cstddef>

#include "platform/com/guid.h"

inline constexpr GUID KSCATEGORY_AUDIO = com::guid("{3CDA2F77-F363-4263-A442-8935EC8773FC}");
inline constexpr GUID KSCATEGORY_TOPOLOGY = com::guid("{DDA54A40-1E4C-11D1-A050-405705C10000}");
inline constexpr GUID KSCATEGORY_RENDER = com::guid("{E9DC38C5-AABF-4407-A71C-041C1F8C0ECC}");
inline constexpr GUID KSCATEGORY_CAPTURE = com::guid("{38225C59-C458-46CE-920C-F66F7D0A85C6}");
inline constexpr GUID KSCATEGORY_MIDI = com::guid("{438C07E2-C5AA-45CA-9526-C793FC5C5961}");

// Property requests ---------------------------------------------------------------

// Verbs: exactly one per request.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
// Added to the verb when the request is for a node: the header is then a
// KSNODEPROPERTY and its node id picks the node's automation table.
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
static_assert(sizeof(KSPROPERTY) == 24);

// A node request: the header, then the node. Instance data follows it.
struct KSNODEPROPERTY {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSNODEPROPERTY) == 32);

// A node request about one channel (-1: all channels). The channel is the
// instance data a node handler sees.
struct KSNODEPROPERTY_AUDIO_CHANNEL {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
};
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

// A property request is a device-control request on a filter's file object:
// input = the header (and instance data), output = the value.
// CTL_CODE(FILE_DEVICE_KS, 0, METHOD_NEITHER, FILE_ANY_ACCESS).
inline constexpr ULONG IOCTL_KS_PROPERTY = 0x002F0003;

// Basic support -------------------------------------------------------------------

// What a basic-support request returns first: the verbs the property accepts
// and how its value is typed, then MembersListCount member lists.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;  // this record and every member list after it
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;

struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;  // bytes of one member
    ULONG MembersCount;
    ULONG Flags;
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

struct KSPROPERTY_BOUNDS_LONG {
    LONG SignedMinimum;
    LONG SignedMaximum;
};

struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// A description with one stepped range: the whole basic-support reply of a
// ranged property.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG) ==
              72);

// Property value types, ids within KSPROPTYPESETID_General.
inline constexpr GUID KSPROPTYPESETID_General = com::guid("{79397A85-AF97-47C9-97E4-BBDC56D43591}");
inline constexpr ULONG VT_I4 = 3;  // signed 32-bit integer

// Data formats and ranges ---------------------------------------------------------------

inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = com::guid("{3A8A591D-AEBF-4F4E-B612-78DB67C00B7D}");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = com::guid("{84335FF7-1FB8-47DC-BD6A-F84A359E20F9}");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = com::guid("{5385A9CD-D4D4-4FB3-A6F1-0344A25AA26A}");

// 8-byte aligned, as the kernel-streaming records that embed it expect.
struct alignas(8) KSDATAFORMAT {
    ULONG FormatSize;  // this record and whatever specifier data follows it
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATARANGE) == 64);

// Pins ------------------------------------------------------------------------------

enum KSPIN_DATAFLOW : ULONG {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
};

enum KSPIN_COMMUNICATION : ULONG {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
};

using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const KSDATARANGE* const* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;  // a pin category or node type
    const GUID* Name;      // null: the category names the pin
};

// Node and pin types ----------------------------------------------------------------

inline constexpr GUID KSNODETYPE_VOLUME = com::guid("{5380189C-8D11-4854-9BA3-0C3514DEE478}");
inline constexpr GUID KSNODETYPE_MUTE = com::guid("{946E3B86-08AE-40EF-9746-2C8F24FC6AAE}");
inline constexpr GUID KSNODETYPE_SPEAKER = com::guid("{CF1A7AA1-9DCD-405A-BA1C-B3D50AD96FAD}");
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = com::guid("{0672FA6F-CEA7-41F5-9A34-82F0BBCC5DFE}");

// The audio property set (node properties) -------------------------------------------------

inline constexpr GUID KSPROPSETID_Audio = com::guid("{EBE5EBCA-B19D-422B-B1C9-C35BA99C1F95}");

enum KSPROPERTY_AUDIO : ULONG {
    KSPROPERTY_AUDIO_VOLUMELEVEL = 1,    // LONG, 1/65536 dB, per channel
    KSPROPERTY_AUDIO_MUTE = 2,           // LONG, 0 or 1, per channel
    KSPROPERTY_AUDIO_CPU_RESOURCES = 3,  // LONG, one of the values below
};

inline constexpr LONG KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU = 0;
inline constexpr LONG KSAUDIO_CPU_RESOURCES_HOST_CPU = 0x7FFFFFFF;

// Audio data ranges and formats -------------------------------------------------------

inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = com::guid("{6F0C4E2B-31A5-4D8E-9B47-2A1C5E7D9F01}");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = com::guid("{0B7E3D52-8C14-4F6A-A2D9-5E41C3B8F702}");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = com::guid("{C4A19E73-6B2F-4D05-8E3A-91F7D2C6B803}");

// A range of PCM formats a pin takes (or a client asks for).
struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

inline constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
inline constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Wave formats are packed: 18 bytes, then the extensible part.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;  // bytes of format data after this record
};
static_assert(sizeof(WAVEFORMATEX) == 18);

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
};
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

#pragma pack(pop)

// A data format as a pin is opened with: the header, then the wave format.
// FormatSize counts the header and the wave format (with its cbSize bytes),
// not the padding the compiler adds at the end.
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);
inline constexpr ULONG kWaveFormatExFormatSize = 64 + sizeof(WAVEFORMATEX);  // 82

struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

inline constexpr ULONG SPEAKER_FRONT_LEFT = 0x1;
inline constexpr ULONG SPEAKER_FRONT_RIGHT = 0x2;
inline constexpr ULONG SPEAKER_FRONT_CENTER = 0x4;
inline constexpr ULONG KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
inline constexpr ULONG KSAUDIO_SPEAKER_MONO = SPEAKER_FRONT_CENTER;

// Stream states, in the order a stream passes through them.
enum KSSTATE : ULONG {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
};

inline constexpr GUID KSNODETYPE_DAC = com::guid("{8D3A61E4-27C9-4B58-B1F0-6C2E94A7D504}");
inline constexpr GUID KSNODETYPE_ADC = com::guid("{E51B0C96-4F3D-4A27-8C61-D09A3B5E7F05}");

// Music: MIDI and DirectMusic pins ------------------------------------------------------

inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = com::guid("{DA2FF623-8E8F-42DD-886B-20306B4F406B}");
// Plain MIDI bytes, one event at a time.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = com::guid("{8DE1E519-9BED-4408-B29A-34B6AAEDC19A}");
// Events with presentation times and channel groups.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DIRECTMUSIC = com::guid("{79CE8184-39B8-4C1A-8E4D-6C6874D99906}");
// The hardware side of a MIDI filter's bridge pins.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS = com::guid("{6B8FB973-2F83-49A4-BCC8-7547C3FB1F70}");
// A port that passes MIDI on to external hardware.
inline constexpr GUID KSMUSIC_TECHNOLOGY_PORT = com::guid("{A0D3A384-B5B2-4196-9F59-C11D62477CCD}");

struct KSDATARANGE_MUSIC {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
};
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);

inline constexpr GUID KSNODETYPE_SYNTHESIZER = com::guid("{6C55C4DC-4E09-4D42-B300-9721D371FE69}");
// Pin names of a MIDI filter.
inline constexpr GUID KSAUDFNAME_MIDI = com::guid("{0772DDF9-0708-415A-8C29-F68EB106ED7A}");
inline constexpr GUID KSAUDFNAME_DMUSIC_MPU_OUT = com::guid("{63C089D6-F721-4028-A67F-2EEF1E008220}");
inline constexpr GUID KSAUDFNAME_DMUSIC_MPU_IN = com::guid("{92654671-4260-4A62-80E9-0ACA5DC9882C}");

// The synthesizer property set, on a MIDI filter's synthesizer nodes.
inline constexpr GUID KSPROPSETID_Synth = com::guid("{9922C71F-5164-4240-8868-7F6ADCF90BB4}");
enum KSPROPERTY_SYNTH : ULONG {
    KSPROPERTY_SYNTH_CAPS = 2,            // SYNTHCAPS
    KSPROPERTY_SYNTH_PORTPARAMETERS = 3,  // SYNTH_PORTPARAMS, of a stream
    KSPROPERTY_SYNTH_CHANNELGROUPS = 4,   // ULONG
    KSPROPERTY_SYNTH_LATENCYCLOCK = 6,    // 64-bit reference time, of a stream
};

inline constexpr ULONG SYNTH_PC_EXTERNAL = 0x00000002;

struct SYNTHCAPS {
    GUID Guid;
    ULONG Flags;
    ULONG MemorySize;
    ULONG MaxChannelGroups;
    ULONG MaxVoices;
    ULONG MaxAudioChannels;
    ULONG EffectFlags;
    char16_t Description[128];
};
static_assert(sizeof(SYNTHCAPS) == 296);

inline constexpr ULONG SYNTH_PORTPARAMS_VOICES = 0x00000001;
inline constexpr ULONG SYNTH_PORTPARAMS_CHANNELGROUPS = 0x00000002;
inline constexpr ULONG SYNTH_PORTPARAMS_AUDIOCHANNELS = 0x00000004;
inline constexpr ULONG SYNTH_PORTPARAMS_SAMPLERATE = 0x00000008;
inline constexpr ULONG SYNTH_PORTPARAMS_EFFECTS = 0x00000020;
inline constexpr ULONG SYNTH_PORTPARAMS_SHARE = 0x00000040;

struct SYNTH_PORTPARAMS {
    ULONG ValidParams;
    ULONG Voices;
    ULONG ChannelGroups;
    ULONG AudioChannels;
    ULONG SampleRate;
    ULONG EffectsFlags;
    ULONG Share;
};
static_assert(sizeof(SYNTH_PORTPARAMS) == 28);
