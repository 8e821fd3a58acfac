// Chapter 9 request handling. Anything the device does not support, or that
// arrives in a state where it makes no sense, is a request error: a stall.
#include "device/standard_requests.h"

#include "device/control_reply.h"

namespace device {

namespace {

// Answers standard requests from one descriptor set and keeps the enumeration state they change.
// handle() checks a request's form and passes the larger ones to a method each, which rejects a
// bad request before touching any state. A change of configuration or alternate setting ends by
// recomputing the active endpoints, which endpoint status, endpoint halt and the device's packet
// calls consult. reset() must come before the first request, because the descriptor pointer starts
// out null.
constexpr uint8_t kDeviceIn = 0x80;
constexpr uint8_t kInterfaceIn = 0x81;
// Each constant is a whole bmRequestType: bit 7 is the direction, bits 6 and 5 the type (0 for
// standard), the low five bits the recipient. 0x82 is thus IN, standard, endpoint, and one
// comparison checks all three.
constexpr uint8_t kEndpointIn = 0x82;
constexpr uint8_t kDeviceOut = 0x00;
constexpr uint8_t kInterfaceOut = 0x01;

}  // namespace

void StandardRequests::reset(const DescriptorSet& descriptors) {
    set_ = &descriptors;
    address_ = 0;
    configuration_ = 0;
    alternates_.clear();
    halted_.clear();
    // With configuration 0 this just empties the set.
    findActiveEndpoints();
}

std::optional<uint8_t> StandardRequests::alternateSetting(uint8_t interface) const {
    const auto it = alternates_.find(interface);
    // setConfiguration() enters every interface of the layout, so a number missing from the map is
    // one the layout does not have.
    if (!configured() || it == alternates_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Rebuilds the set from nothing, so it must run after every change to configuration_ or
// alternates_. Addresses include the direction bit, which keeps 0x01 and 0x81 apart.
void StandardRequests::findActiveEndpoints() {
    active_.reset();
    if (!configured()) {
        return;
    }
    for (const auto& [number, alt] : alternates_) {
        const InterfaceInfo* info = set_->layout.find(number);
        const AlternateSetting* a = info ? info->alternate(alt) : nullptr;
        if (a == nullptr) {
            continue;
        }
        for (const EndpointInfo& e : a->endpoints) {
            active_.set(e.address);
        }
    }
}

uint32_t StandardRequests::pipeResets(uint8_t address) const {
    const auto it = pipeResets_.find(address);
    return it == pipeResets_.end() ? 0 : it->second;
}

uint32_t StandardRequests::totalPipeResets() const {
    uint32_t n = 0;
    for (const auto& [address, count] : pipeResets_) {
        n += count;
    }
    return n;
}

usb::ControlOutcome StandardRequests::handle(const usb::SetupPacket& s, std::span<uint8_t> data) {
    const bool noData = s.wLength == 0;
    // A code outside the enum, such as 2 or 4, matches no case and reaches the stall at the end.
    switch (static_cast<StandardRequest>(s.bRequest)) {
        case StandardRequest::GetDescriptor: return s.bmRequestType == kDeviceIn ? getDescriptor(s, data) : stalled();
        case StandardRequest::GetStatus: return getStatus(s, data);
        case StandardRequest::ClearFeature: return noData ? feature(s, false) : stalled();
        case StandardRequest::SetFeature: return noData ? feature(s, true) : stalled();
        // USB addresses have seven bits, hence the limit of 127. Zero is accepted and returns the
        // device to the default address.
        case StandardRequest::SetAddress:
            // An address change once configured is undefined; refuse it.
            if (s.bmRequestType != kDeviceOut || !noData || s.wIndex != 0 || s.wValue > 127 || configured()) {
                return stalled();
            }
            address_ = static_cast<uint8_t>(s.wValue);
            return completed();
        case StandardRequest::GetConfiguration: {
            if (s.bmRequestType != kDeviceIn || s.wValue != 0 || s.wIndex != 0) {
                return stalled();
            }
            // An unconfigured device answers too, with 0.
            const uint8_t value[] = {configuration_};
            return reply(data, value);
        }
        case StandardRequest::SetConfiguration:
            return s.bmRequestType == kDeviceOut && noData ? setConfiguration(s) : stalled();
        case StandardRequest::GetInterface: {
            // The cast drops the high byte, so 0x0101 looks up interface 1 here; the wIndex check
            // below then rejects it.
            const std::optional<uint8_t> alt = alternateSetting(static_cast<uint8_t>(s.wIndex));
            if (s.bmRequestType != kInterfaceIn || s.wValue != 0 || s.wIndex > 0xFF || !alt) {
                return stalled();
            }
            const uint8_t value[] = {*alt};
            return reply(data, value);
        }
        case StandardRequest::SetInterface:
            return s.bmRequestType == kInterfaceOut && noData ? setInterface(s) : stalled();
        case StandardRequest::SetDescriptor:
        case StandardRequest::SynchFrame: break;
    }
    return stalled();
}

usb::ControlOutcome StandardRequests::getDescriptor(const usb::SetupPacket& s, std::span<uint8_t> data) const {
    // wValue holds the type in its high byte and the index in its low byte: 0x0302 asks for string
    // 2.
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    switch (type) {
        case kDeviceDescriptor: return index == 0 ? reply(data, set_->device) : stalled();
        case kConfigurationDescriptor: return index == 0 ? reply(data, set_->configuration) : stalled();
        case kStringDescriptor:
            // String 0 lists the languages and is read before the host knows any, so its wIndex is
            // not checked.
            if (index >= set_->strings.size() || (index != 0 && s.wIndex != kLanguageEnglishUs)) {
                return stalled();
            }
            return reply(data, set_->strings[index]);
        default:
            // No device qualifier: the device runs at high speed only.
            return stalled();
    }
}

usb::ControlOutcome StandardRequests::getStatus(const usb::SetupPacket& s, std::span<uint8_t> data) const {
    if (s.wValue != 0 || s.wLength != 2) {
        return stalled();
    }
    uint8_t status[2] = {0, 0};  // bus powered, no remote wakeup
    // handle() passes GET_STATUS on without looking at bmRequestType, so direction and recipient
    // are checked here.
    switch (s.bmRequestType) {
        case kDeviceIn:
            if (s.wIndex != 0) {
                return stalled();
            }
            break;
        case kInterfaceIn:
            if (s.wIndex > 0xFF || !alternateSetting(static_cast<uint8_t>(s.wIndex))) {
                return stalled();
            }
            break;
        case kEndpointIn: {
            const uint8_t ep = static_cast<uint8_t>(s.wIndex);
            // Endpoint 0 may be named as 0x00 or 0x80. It is checked apart from the active set so
            // that it can be queried before configuration as well.
            const bool endpointZero = (ep & 0x7F) == 0;
            if (s.wIndex > 0xFF || (!endpointZero && !endpointActive(ep))) {
                return stalled();
            }
            status[0] = halted(ep) ? 1 : 0;
            break;
        }
        default: return stalled();
    }
    return reply(data, status);
}

usb::ControlOutcome StandardRequests::feature(const usb::SetupPacket& s, bool set) {
    // Only endpoint halt: no remote wakeup is advertised and test modes are not offered.
    const uint8_t ep = static_cast<uint8_t>(s.wIndex);
    // handle() has checked only that there is no data stage; everything else about the request is
    // tested here.
    if (recipient(s) != kToEndpoint || requestType(s) != kStandard || s.isIn() || s.wValue != kEndpointHalt ||
        s.wIndex > 0xFF) {
        return stalled();
    }
    if ((ep & 0x7F) == 0) {
        return set ? stalled() : completed();  // endpoint 0 is never halted
    }
    // Also covers an unconfigured device, whose active set is empty.
    if (!endpointActive(ep)) {
        return stalled();
    }
    if (set) {
        halted_.insert(ep);
    } else {
        halted_.erase(ep);
        // Counted even if the endpoint was not halted, because a host may send this request just
        // to reset the pipe.
        ++pipeResets_[ep];
    }
    return completed();
}

usb::ControlOutcome StandardRequests::setConfiguration(const usb::SetupPacket& s) {
    // Zero is valid and unconfigures the device, leaving no alternate settings and no active
    // endpoints.
    if (s.wIndex != 0 || s.wValue > kConfigurationValue) {
        return stalled();
    }
    configuration_ = static_cast<uint8_t>(s.wValue);
    // Selecting the current configuration again is not a shortcut: halts are dropped and every
    // interface returns to setting 0.
    alternates_.clear();
    halted_.clear();
    if (configured()) {
        for (const InterfaceInfo& i : set_->layout.interfaces) {
            alternates_[i.number] = 0;
        }
    }
    findActiveEndpoints();
    return completed();
}

usb::ControlOutcome StandardRequests::setInterface(const usb::SetupPacket& s) {
    // Both values are range-checked before narrowing; otherwise 0x0101 would pass for 1.
    const InterfaceInfo* info = s.wIndex <= 0xFF ? set_->layout.find(static_cast<uint8_t>(s.wIndex)) : nullptr;
    const AlternateSetting* alt =
        info != nullptr && s.wValue <= 0xFF ? info->alternate(static_cast<uint8_t>(s.wValue)) : nullptr;
    if (!configured() || alt == nullptr) {
        return stalled();
    }
    // The pipes of the setting left behind start afresh next time (the new
    // setting's cannot be halted: only selected pipes can be).
    if (const AlternateSetting* old = info->alternate(alternates_[info->number])) {
        clearHalts(*old);
    }
    alternates_[info->number] = alt->number;
    findActiveEndpoints();
    return completed();
}

// Touches only this setting's endpoints, so halts on other interfaces stay.
void StandardRequests::clearHalts(const AlternateSetting& alternate) {
    for (const EndpointInfo& e : alternate.endpoints) {
        halted_.erase(e.address);
    }
}

}  // namespace device
