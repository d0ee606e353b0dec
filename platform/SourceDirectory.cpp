/*
 * Presents the sources of a shared catalogue as input devices and answers for microphone access.
 * The directory asks the catalogue on each call and wraps what it gets in devices that hold their
 * own SourceInfo, so rate and identity stay as listed while the default is looked up anew.
 * Descriptions remembered under a lock give a device a name when its listing had none. Access
 * rests on a callback alone.
 */
#include "platform/SourceDirectory.h"

namespace reroder {

std::optional<std::string> SourceCatalogue::lastKnownDescription(const std::string& sourceName) const {
    std::lock_guard lock(descriptionsMutex_);
    auto it = lastDescriptions_.find(sourceName);
    if (it == lastDescriptions_.end()) return std::nullopt;
    return it->second;
}

void SourceCatalogue::rememberDescription(const std::string& sourceName, const std::string& description) {
    if (description.empty()) return;
    std::lock_guard lock(descriptionsMutex_);
    lastDescriptions_[sourceName] = description;
}

SourceAudioDevice::SourceAudioDevice(std::shared_ptr<SourceCatalogue> catalogue, SourceInfo info)
    : catalogue_(std::move(catalogue)), info_(std::move(info)) {}

std::string SourceAudioDevice::name() const {
    // The listing's own description wins, then the remembered one; since empty ones are never
    // remembered, the result is never empty.
    if (!info_.description.empty()) return info_.description;
    if (auto known = catalogue_->lastKnownDescription(info_.name)) return *known;
    return "<Unknown Device Name>";
}

bool SourceAudioDevice::isDefaultInput() const {
    // Without a default the optional is empty and equals no name, so the answer is false.
    return catalogue_->defaultSourceName() == info_.name;
}

std::optional<double> SourceAudioDevice::actualSampleRate() const {
    // A rate of 0 counts as unknown: callers get no value instead of 0 Hz.
    if (info_.rate == 0) return std::nullopt;
    return static_cast<double>(info_.rate);
}

bool SourceAudioDevice::isSameDevice(const AudioDevice& other) const {
    return other.uniqueID() == info_.name;
}

SourceDeviceDirectory::SourceDeviceDirectory(std::shared_ptr<SourceCatalogue> catalogue)
    : catalogue_(std::move(catalogue)) {}

AudioDeviceRef SourceDeviceDirectory::defaultInputDevice() {
    auto name = catalogue_->defaultSourceName();
    if (!name) return nullptr;
    auto source = catalogue_->source(*name);
    // A monitor as the default would relay the desktop's own output: no input device then.
    if (!source || source->isMonitor) return nullptr;
    return std::make_shared<SourceAudioDevice>(catalogue_, std::move(*source));
}

std::vector<AudioDeviceRef> SourceDeviceDirectory::allInputDevices() {
    std::vector<AudioDeviceRef> devices;
    for (auto& source : catalogue_->inputSources()) {
        devices.push_back(std::make_shared<SourceAudioDevice>(catalogue_, std::move(source)));
    }
    return devices;
}

int ServerMicrophoneAuthorization::authorizationStatus() {
    return accessDenied_() ? kAuthorizationDenied : kAuthorizationAuthorized;
}

void ServerMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    std::lock_guard lock(mutex_);
    if (!answers_) answers_ = std::make_unique<SerialQueue>("reroder.sound.access", "reroder-access");
    // The callback is copied into the task and called on the queue, so the answer reflects access
    // when the task runs.
    answers_->async(
        [accessDenied = accessDenied_, completion = std::move(completion)] { completion(!accessDenied()); });
}

}  // namespace reroder
