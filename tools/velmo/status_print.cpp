// Reading and printing the status and the settings block; see status_print.h.
#include "tools/velmo/status_print.h"

#include <cstdio>
#include <string>

#include "devclient/device_interface.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

// Bits of the firmware flags word, as the device's firmware defines them.
struct FlagName {
    // A mask to test against the flags word, not a bit position.
    uint32_t bit;
    const char* name;
};
constexpr std::array<FlagName, 3> kFirmwareFlags = {{
    {kFirmwareImageValid, "image valid"},
    {kFirmwareUpdateMode, "firmware-update mode"},
    {kFirmwareFactoryImage, "factory image"},
}};

// The hex value is always given, so bits without a name still show. With two known flags set, the
// text ends like "(image valid, factory image)", in table order; with none, the brackets are left
// out.
std::string flagsText(uint32_t flags) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", flags);
    std::string names;
    for (const FlagName& flag : kFirmwareFlags) {
        if ((flags & flag.bit) == 0) continue;
        if (!names.empty()) names += ", ";
        names += flag.name;
    }
    return names.empty() ? std::string(hex) : std::string(hex) + " (" + names + ")";
}

// The meanings are plain ASCII without quotes or backslashes, but a reader
// should not have to trust that.
std::string quoted(const char* text) {
    // Puts a backslash before each quote or backslash: a"b comes out as "a\"b".
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

}  // namespace

// Both forms print the same report. The JSON form writes the ids and release as decimal numbers
// where the text form uses hex, so 0x3f17 appears there as 16151.
void printStatus(std::ostream& to, const DeviceReport& r, bool json) {
    const char* mode = r.dfuOnly ? "firmware-update-only" : "normal";
    if (json) {
        to << "{\n  \"rate\": " << r.status.rate << ",\n  \"latency_code\": " << r.status.latencyCode
           << ",\n  \"frames_per_half\": " << r.framesPerHalf << ",\n  \"status_words\": ";
        // The key stays present with null, so a script can tell missing status words from words
        // that are zero.
        if (r.dfuOnly) {
            to << "null";
        } else {
            to << "{";
            // The position in kStatusWordNames is also the index into statusWords, so the two must
            // keep the same order.
            for (size_t i = 0; i < kStatusWordNames.size(); ++i)
                to << (i ? ", " : "") << quoted(kStatusWordNames[i].key) << ": " << r.status.statusWords[i];
            to << "}";
        }
        to << ",\n  \"vendor_id\": " << r.vendorId << ",\n  \"product_id\": " << r.productId
           << ",\n  \"release\": " << r.release << ",\n  \"dfu_only\": " << (r.dfuOnly ? "true" : "false")
           << ",\n  \"mode\": " << quoted(mode) << "\n}\n";
        return;
    }
    to << "rate: " << r.status.rate << " Hz\n"
       << "latency code: " << r.status.latencyCode << "\n"
       << "frames per half-buffer: " << r.framesPerHalf << "\n";
    if (r.dfuOnly) {
        to << "status words: none (the device is firmware-update-only)\n";
    } else {
        // The flags word is skipped in the loop and printed after the counters, since it needs its
        // names spelled out and not a plain number.
        constexpr size_t kFlags = size_t(StatusWord::FirmwareFlags);
        for (size_t i = 0; i < kStatusWordNames.size(); ++i)
            if (i != kFlags) to << kStatusWordNames[i].text << ": " << r.status.statusWords[i] << "\n";
        to << kStatusWordNames[kFlags].text << ": " << flagsText(r.status.statusWords[kFlags]) << "\n";
    }
    to << "vendor id: " << hex16(r.vendorId) << "\n"
       << "product id: " << hex16(r.productId) << "\n"
       << "release: " << hex16(r.release) << "\n"
       << "mode: " << mode << "\n";
}

// Both forms walk kSettingsWords and read each value at that entry's offset, so a word added to
// the table shows up in both.
void printSettings(std::ostream& to, const DeviceSettingsBlock& block, bool json) {
    if (json) {
        to << "{\n";
        for (size_t i = 0; i < kSettingsWords.size(); ++i) {
            const SettingsWordInfo& word = kSettingsWords[i];
            // The last entry gets no comma, because JSON does not allow one before the closing
            // brace.
            to << "  " << quoted(word.name) << ": " << block.at(word.offset)
               << (i + 1 < kSettingsWords.size() ? ",\n" : "\n");
        }
        to << "}\n";
        return;
    }
    char line[160];
    // The column widths match those of the row format below; change them together to keep the
    // columns aligned.
    std::snprintf(line, sizeof line, "%-6s  %-18s  %10s  %s\n", "offset", "name", "value", "meaning");
    to << line;
    for (const SettingsWordInfo& word : kSettingsWords) {
        std::snprintf(line, sizeof line, "%6u  %-18s  %10u  %s\n", word.offset, word.name, block.at(word.offset),
                      word.meaning);
        to << line;
    }
}

// Collects the whole report before printing, so a refused request gives one error line and no
// partial output.
int runStatus(Environment& env, const Command& command) {
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceReport report;
    // The driver calls fill ULONG variables, which are copied into the report's own fields once
    // all have succeeded.
    ULONG dfu = 0, frames = 0, vendor = 0, product = 0, release = 0;
    // The requests run left to right and stop at the first refusal; the message is the same
    // whichever one failed.
    if (!device.IsDfuMode(&dfu) || !device.GetStatus(&report.status) || !device.GetBufferFrames(&frames) ||
        !device.GetDeviceIds(&vendor, &product, &release))
        return fail(env, kExitFailed, "the driver refused to report the device's status");
    // Any nonzero answer counts as firmware-update mode, and printStatus then leaves out the
    // status words.
    report.dfuOnly = dfu != 0;
    report.framesPerHalf = frames;
    report.vendorId = vendor;
    report.productId = product;
    report.release = release;
    printStatus(env.out(), report, command.json);
    return kExitOk;
}

int runSettings(Environment& env, const Command& command) {
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DeviceSettingsBlock block{};
    // readSettings has already written the error, so its code is passed on without another
    // message.
    if (const int read = readSettings(env, device, block); read != kExitOk) return read;
    printSettings(env.out(), block, command.json);
    return kExitOk;
}

}  // namespace velmo::cli
