/*
 * Declares the device directory for PulseAudio and the devices it returns. Both share ownership of
 * the connection, so a device stays usable after its directory is gone.
 */
#pragma once

#include <memory>

#include "platform/AudioDeviceDirectory.h"
#include "platform/pulse/PulseConnection.h"

namespace reroder {

// A source that is not a monitor, as one listing saw it; identified by the source name.
class PulseAudioDevice final : public AudioDevice {
public:
    PulseAudioDevice(std::shared_ptr<PulseConnection> connection, PulseSourceInfo info);
    std::string name() const override;
    std::optional<std::string> uniqueID() const override { return info_.name; }
    bool isDefaultInput() const override;
    std::optional<double> actualSampleRate() const override;
    bool isSameDevice(const AudioDevice& other) const override;

private:
    std::shared_ptr<PulseConnection> connection_;
    // Fixed at construction: name and rate come from this copy, while the default status is asked
    // of the connection each time.
    PulseSourceInfo info_;
};

class PulseDeviceDirectory final : public AudioDeviceDirectory {
public:
    explicit PulseDeviceDirectory(std::shared_ptr<PulseConnection> connection);
    AudioDeviceRef defaultInputDevice() override;
    std::vector<AudioDeviceRef> allInputDevices() override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace reroder
