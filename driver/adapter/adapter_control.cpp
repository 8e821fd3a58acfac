// AdapterKovu's device-control model: sampling rate, latency code, the stored
// settings block and how its changes reach the device's feature units,
// passthrough, the status block and loading and saving the settings.
//
// Passive level, in the property handler's and the miniports' threads. Only the
// transfer-size recomputation of a rate change takes the engine's streaming
// mutex (inside the engine); the rest takes no lock. Feature-unit writes are fire-and-forget: the stored
// state is updated whatever the device answers.
#include "common/rates.h"
#include "driver/adapter/adapter_kovu.h"
#include "driver/adapter/stored_settings.h"
#include "platform/km/rtl.h"
#include "platform/km/timer.h"

namespace {

using velmo::SettingsOffset;

// Which feature control each settings word drives, in the order ApplySettings
// sends them. Volumes of feature unit 10 are held while passthrough is on.
struct SettingsControl {
    SettingsOffset offset;
    ULONG control;
    bool heldInPassthrough;
};

constexpr SettingsControl kSettingsControls[] = {
    {velmo::kAttenuationIn1, 5, false}, {velmo::kMuteIn1, 7, false},        {velmo::kAttenuationIn2, 6, false},
    {velmo::kMuteIn2, 8, false},        {velmo::kAttenuationOut1, 1, true}, {velmo::kAttenuationOut2, 2, true},
    {velmo::kMuteOut1, 3, false},       {velmo::kMuteOut2, 4, false},
};

constexpr PCWSTR kSettingsValueName = u"Mixer0";

}  // namespace

ULONG AdapterKovu::GetBufferFrames() { return velmo::framesPerHalf(latencyCode_, rate_); }

ULONG AdapterKovu::ChangeSampleRate(ULONG rate, ULONG strict) {
    if (!velmo::isSupportedRate(rate) || AnyWaveStreamOpen()) return 0;
    if (strict && (engine_.ClientViewAttached() || AnyClientActive())) return 0;
    rate_ = rate;
    // The stored block names the rate in force, whoever moved it (a stream's
    // format, a control request): a later block asking for the old rate
    // again must differ from it, or the change would never be made.
    settings_.set(velmo::kRate, rate);
    // The wave half-buffer records take the frame count of the new rate.
    SetLatencyCode(latencyCode_, strict);
    engine_.RecomputeTransferSizes();
    return 1;
}

ULONG AdapterKovu::NormalizeSampleRate(ULONG rate) {
    if (AnyClientActive() || rate == rate_ || settings_.at(velmo::kFixedRate) == 1) return rate_;
    return velmo::isSupportedRate(rate) ? rate : rate_;
}

ULONG AdapterKovu::SetLatencyCode(ULONG code, ULONG strict) {
    if (AnyWaveStreamOpen()) return 0;
    if (strict && (engine_.ClientViewAttached() || AnyClientActive())) return 0;
    latencyCode_ = code;
    engine_.SetClientFrames(GetBufferFrames());
    ClearAllBuffers();
    // Lets a half in flight on the other processor finish with the old size.
    KeStallExecutionProcessor(50);
    return 1;
}

void AdapterKovu::SendFeatureControl(ULONG control, ULONG word) {
    if (usb_) usb_->SetFeatureControl(control, static_cast<int8_t>(static_cast<UCHAR>(word)));
}

void AdapterKovu::SetPassthrough(ULONG on) {
    engine_.SetPassthrough(on != 0);
    // Non-PCM data must reach the device bit for bit: playback volume at 0 dB
    // while it flows, the user's attenuation back afterwards.
    SendFeatureControl(1, on ? 0 : settings_.at(velmo::kAttenuationOut1));
    SendFeatureControl(2, on ? 0 : settings_.at(velmo::kAttenuationOut2));
}

NTSTATUS AdapterKovu::GetSettings(velmo::DeviceSettingsBlock* block) {
    if (block) *block = settings_;
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::ApplySettings(const velmo::DeviceSettingsBlock* block) {
    if (!block) return STATUS_SUCCESS;
    velmo::DeviceSettingsBlock incoming = *block;

    const ULONG storedRate = settings_.at(velmo::kRate);
    const ULONG rate = incoming.at(velmo::kRate);
    if (rate != storedRate && !ChangeSampleRate(rate, 1)) {
        // A refused rate is not stored. While the stored block is still the
        // fill Init starts from, the rate in force stands in for it, so that
        // the fill never reaches a client or the registry as a rate.
        incoming.set(velmo::kRate, velmo::isSupportedRate(storedRate) ? storedRate : rate_);
    }

    for (const SettingsControl& entry : kSettingsControls) {
        const ULONG word = incoming.at(entry.offset);
        if (word == settings_.at(entry.offset)) continue;
        if (entry.heldInPassthrough && engine_.Passthrough()) continue;  // still stored, sent when passthrough ends
        SendFeatureControl(entry.control, word);
    }

    settings_ = incoming;
    engine_.SetRouting(settings_);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::GetStatus(velmo::DeviceStatusBlock* block) {
    if (!block) return STATUS_INVALID_PARAMETER;
    block->rate = rate_;
    block->latencyCode = latencyCode_;
    // A device waiting for firmware has no status words; the caller's stay.
    if (usb_ && !IsDfuOnly()) usb_->ReadStatusWords(block->statusWords, velmo::kStatusWordCount);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterKovu::SaveSettings() {
    return WriteRegistryValue(kSettingsValueName, REG_BINARY, &settings_, sizeof settings_);
}

void AdapterKovu::LoadSettings() {
    // Every stored field counts as changed, so the whole block reaches the device.
    RtlFillMemory(&settings_, sizeof settings_, 0xFF);
    velmo::DeviceSettingsBlock stored{};
    ULONG resultLength = 0;
    const NTSTATUS status = ReadRegistryValue(kSettingsValueName, &stored, sizeof stored, &resultLength);
    if (!NT_SUCCESS(status) || resultLength != kKeyValuePartialHeaderSize + sizeof stored)
        stored = velmo::factorySettings();
    else
        velmo::ClampStoredSettings(stored);  // the file may have been edited, or damaged, by anyone
    ApplySettings(&stored);
    // The latency code the user saved is the one the device starts with; the
    // block keeps it for the control panels, which set it on their own.
    const ULONG code = stored.at(velmo::kPanelLatency);
    if (velmo::isLatencyCode(code)) SetLatencyCode(code, 0);
}
