// The record of every control transfer the device received: the setup stage,
// the data bytes in either direction and the outcome. Tests use it to check
// byte by byte what a driver sent, and print it when an expectation fails.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device/config.h"
#include "device/request_match.h"
#include "platform/usb/device_backend.h"

namespace device {

struct TransferRecord {
    usb::SetupPacket setup;
    std::vector<uint8_t> data;  // OUT: what the host sent; IN: what the device returned
    usb::ControlOutcome outcome;
    Mode mode = Mode::Normal;  // the face the device showed when the request came
    bool faulted = false;      // an injected fault shaped the outcome

    // "21 01 0003 0003 0040 -> ok 64 [update] : 00 01 ..."
    std::string toString() const;
};

const char* toString(usb::TransferResult result);
std::ostream& operator<<(std::ostream& os, const TransferRecord& record);

class Transcript {
public:
    void record(TransferRecord r) { records_.push_back(std::move(r)); }
    void clear() { records_.clear(); }

    const std::vector<TransferRecord>& all() const { return records_; }
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const TransferRecord& back() const { return records_.back(); }

    std::vector<TransferRecord> filter(const RequestMatch& match) const;
    size_t count(const RequestMatch& match) const;

    // One line per record.
    std::string toString() const;

private:
    std::vector<TransferRecord> records_;
};

}  // namespace device
