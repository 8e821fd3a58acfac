// The ASIO interface as hosts and drivers share it: the driver object's
// vtable (IASIO), the host's callbacks, the records passed between them, and
// the numbers the published ASIO standard gives its error codes, selectors
// and sample types. Declared here from what hosts and the driver exchange;
// the layouts are those of the standard's 64-bit build (its `long` is 32-bit,
// as LONG is here), and every size is checked below.
//
// 64-bit counts (sample positions, time stamps) travel as hi/lo pairs of
// 32-bit words, as the standard has them for compilers without a native
// 64-bit integer; ToInt64 and the FromInt64 helpers convert.
//
// Header only; included by the driver (velmoasio), by hosts and by tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/unknown.h"

using ASIOBool = LONG;
using ASIOError = LONG;
using ASIOSampleRate = double;
using ASIOSampleType = LONG;

inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

// Error codes, with the standard's values.
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,  // what future() answers for a selector it served
    ASE_NotPresent = -1000,    // no device, or a call this driver does not serve
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,  // a rate the device cannot run at
    ASE_NoMemory = -994,
};
static_assert(ASE_SUCCESS == 1061701536);

// Sample types: byte order (MSB/LSB), width, and for the 32-bit containers
// how many bits of the word carry audio (alignment on the low end).
enum : ASIOSampleType {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
    ASIOSTLastEntry,
};

// A 64-bit sample count as two 32-bit words.
struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};
// A 64-bit system time in nanoseconds as two 32-bit words.
struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);

constexpr int64_t ToInt64(const ASIOSamples& value) { return int64_t(uint64_t(value.hi) << 32 | value.lo); }
constexpr int64_t ToInt64(const ASIOTimeStamp& value) { return int64_t(uint64_t(value.hi) << 32 | value.lo); }
constexpr ASIOSamples SamplesFromInt64(int64_t value) { return {ULONG(uint64_t(value) >> 32), ULONG(uint64_t(value))}; }
constexpr ASIOTimeStamp TimeStampFromInt64(int64_t value) {
    return {ULONG(uint64_t(value) >> 32), ULONG(uint64_t(value))};
}

struct ASIOClockSource {
    LONG index;              // as passed to setClockSource
    LONG associatedChannel;  // the first channel of the group it clocks, -1 for none
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};
static_assert(sizeof(ASIOClockSource) == 48);

struct ASIOChannelInfo {
    LONG channel;         // in: the channel asked for
    ASIOBool isInput;     // in
    ASIOBool isActive;    // out
    LONG channelGroup;    // out
    ASIOSampleType type;  // out
    char name[32];        // out
};
static_assert(sizeof(ASIOChannelInfo) == 52);

struct ASIOBufferInfo {
    ASIOBool isInput;  // in
    LONG channelNum;   // in
    void* buffers[2];  // out: the two halves of the channel's double buffer
};
static_assert(sizeof(ASIOBufferInfo) == 24);

// AsioTimeInfo flags.
enum : ULONG {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

// ASIOTimeCode flags.
enum : ULONG {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

struct AsioTimeInfo {
    double speed;                // absolute speed, 1.0 nominal
    ASIOTimeStamp systemTime;    // system time of the buffer switch, nanoseconds
    ASIOSamples samplePosition;  // first frame of the half now handed over
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
};
static_assert(sizeof(AsioTimeInfo) == 48);

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
};
static_assert(sizeof(ASIOTimeCode) == 88);

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};
static_assert(sizeof(ASIOTime) == 152);
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, flags) == 32);

// The host's entry points, called by the driver (bufferSwitch and
// bufferSwitchTimeInfo on the driver's thread, the others on whichever).
struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
};
static_assert(sizeof(ASIOCallbacks) == 32);

// asioMessage selectors (the driver asks, the host answers).
enum : LONG {
    kAsioSelectorSupported = 1,  // value: the selector asked about
    kAsioEngineVersion = 2,      // the host's engine version, 2 for this standard
    kAsioResetRequest = 3,       // the host should release and recreate the driver
    kAsioBufferSizeChange = 4,   // value: the new preferred size
    kAsioResyncRequest = 5,      // the driver lost samples or a timing error occurred
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,  // the host calls bufferSwitchTimeInfo
    kAsioSupportsTimeCode = 8,
    kAsioMMCCommand = 9,
    kAsioSupportsInputMonitor = 10,
    kAsioSupportsInputGain = 11,
    kAsioSupportsInputMeter = 12,
    kAsioSupportsOutputGain = 13,
    kAsioSupportsOutputMeter = 14,
    kAsioOverload = 15,
    kAsioNumMessageSelectors,
};

// future() selectors (the host asks, the driver answers ASE_SUCCESS or not).
enum : LONG {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,  // opt: an ASIOInputMonitor
    kAsioTransport = 4,
    kAsioSetInputGain = 5,
    kAsioGetInputMeter = 6,
    kAsioSetOutputGain = 7,
    kAsioGetOutputMeter = 8,
    kAsioCanInputMonitor = 9,
    kAsioCanTimeInfo = 10,
    kAsioCanTimeCode = 11,
    kAsioCanTransport = 12,
    kAsioCanInputGain = 13,
    kAsioCanInputMeter = 14,
    kAsioCanOutputGain = 15,
    kAsioCanOutputMeter = 16,
    kAsioOptionalOne = 17,
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012,
    kAsioSupportsInputResampling = 0x26092017,
};

struct ASIOInputMonitor {
    LONG input;   // the input monitored, -1 for all
    LONG output;  // the output it goes to
    LONG gain;    // 0 (-inf) to 0x7fffffff (+12 dB), 0x20000000 is 0 dB
    ASIOBool state;
    LONG pan;  // 0 left to 0x7fffffff right
};
static_assert(sizeof(ASIOInputMonitor) == 20);

// The driver object. A host creates it through COM, passing the driver's
// class id as the interface id too, and calls it from its own threads.
struct IASIO : IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;  // at most 32 characters
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;  // at most 124 characters
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};
