// Printable names for the configuration enums.
#include "device/config.h"

namespace device {

// Maps configuration enum values to fixed lower-case names, with one switch for each enum. The
// overloads share no state and return string literals, so a caller may keep the pointer and must
// not free it.
const char* toString(Mode mode) {
    switch (mode) {
        case Mode::Normal: return "normal";
        case Mode::UpdateOnly: return "update-only";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new enumerator lacks a name.
    return "?";
}

const char* toString(Malformation m) {
    switch (m) {
        case Malformation::None: return "none";
        case Malformation::ZeroLengthInMiddle: return "zero-length-in-middle";
        case Malformation::LengthOverrunsTotal: return "length-overruns-total";
        case Malformation::TotalLengthTooLarge: return "total-length-too-large";
        case Malformation::TotalLengthTooSmall: return "total-length-too-small";
    }
    return "?";
}

const char* toString(CaptureSource source) {
    switch (source) {
        case CaptureSource::Silence: return "silence";
        case CaptureSource::Sine: return "sine";
        case CaptureSource::Ramp: return "ramp";
        case CaptureSource::File: return "file";
        case CaptureSource::Loopback: return "loopback";
    }
    return "?";
}

// "loopback" and "file" are also names of capture sources, so the text alone does not identify the
// enum.
const char* toString(MidiInputSource source) {
    switch (source) {
        case MidiInputSource::None: return "none";
        case MidiInputSource::Loopback: return "loopback";
        case MidiInputSource::File: return "file";
    }
    return "?";
}

}  // namespace device
