/*
 * Turns the connection's sources into audio devices. Each lookup asks the connection anew and
 * wraps the resulting snapshot in a device, which keeps the connection for later questions about
 * its name or default status.
 */
#include "platform/pulse/PulseDeviceDirectory.h"

namespace reroder {

PulseAudioDevice::PulseAudioDevice(std::shared_ptr<PulseConnection> connection, PulseSourceInfo info)
    : connection_(std::move(connection)), info_(std::move(info)) {}

std::string PulseAudioDevice::name() const {
    if (!info_.description.empty()) return info_.description;
    if (auto known = connection_->lastKnownDescription(info_.name)) return *known;
    return "<Unknown Device Name>";
}

bool PulseAudioDevice::isDefaultInput() const {
    // Asks on each call, so it follows a changed default but may wait for the query timeout. With
    // no default known the comparison is false.
    return connection_->defaultSourceName() == info_.name;
}

std::optional<double> PulseAudioDevice::actualSampleRate() const {
    // A zero rate counts as unknown, not as a rate.
    if (info_.rate == 0) return std::nullopt;
    return static_cast<double>(info_.rate);
}

bool PulseAudioDevice::isSameDevice(const AudioDevice& other) const {
    return other.uniqueID() == info_.name;
}

PulseDeviceDirectory::PulseDeviceDirectory(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

AudioDeviceRef PulseDeviceDirectory::defaultInputDevice() {
    auto name = connection_->defaultSourceName();
    if (!name) return nullptr;
    // The source may vanish between the two queries; that gives no device.
    auto source = connection_->source(*name);
    // A monitor as the default would relay the desktop's own output: no input device then.
    if (!source || source->isMonitor) return nullptr;
    return std::make_shared<PulseAudioDevice>(connection_, std::move(*source));
}

std::vector<AudioDeviceRef> PulseDeviceDirectory::allInputDevices() {
    std::vector<AudioDeviceRef> devices;
    for (auto& source : connection_->inputSources()) {
        devices.push_back(std::make_shared<PulseAudioDevice>(connection_, std::move(source)));
    }
    return devices;
}

}  // namespace reroder
