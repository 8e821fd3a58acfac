// Kernel-streaming types the filters and their clients share: interface
// categories, the property request header, its verbs.
#pragma once

#include "platform/com/guid.h"

inline constexpr GUID KSCATEGORY_AUDIO = com::guid("{3CDA2F77-F363-4263-A442-8935EC8773FC}");
inline constexpr GUID KSCATEGORY_TOPOLOGY = com::guid("{DDA54A40-1E4C-11D1-A050-405705C10000}");
inline constexpr GUID KSCATEGORY_RENDER = com::guid("{E9DC38C5-AABF-4407-A71C-041C1F8C0ECC}");
inline constexpr GUID KSCATEGORY_CAPTURE = com::guid("{38225C59-C458-46CE-920C-F66F7D0A85C6}");
inline constexpr GUID KSCATEGORY_MIDI = com::guid("{438C07E2-C5AA-45CA-9526-C793FC5C5961}");

inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
static_assert(sizeof(KSPROPERTY) == 24);
