#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reroder {

// Posted on the NotificationCenter after input devices were added or removed, and after the sound
// server came back.
inline constexpr const char* kAudioDeviceListChanged = "AudioDeviceListChanged";

// One input device as the directory hands it out. Records from different listings stand for the
// same device when isSameDevice says so; never compare their addresses. Main thread, except that
// uniqueID() may also be read on the thread of an access answer.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Never empty: the current name, else the last known one, else "<Unknown Device Name>".
    virtual std::string name() const = 0;
    // Stable across launches; the identifier the capture layer finds the device by.
    virtual std::optional<std::string> uniqueID() const = 0;
    // Asked of the system at the time of the call.
    virtual bool isDefaultInput() const = 0;
    // Hertz; std::nullopt when it cannot be read.
    virtual std::optional<double> actualSampleRate() const = 0;
    virtual bool isSameDevice(const AudioDevice& other) const = 0;
};

using AudioDeviceRef = std::shared_ptr<AudioDevice>;

// Main thread. Usable as soon as it is constructed; posts kAudioDeviceListChanged itself.
class AudioDeviceDirectory {
public:
    virtual ~AudioDeviceDirectory() = default;
    // The system's default input device now; null when there is none.
    virtual AudioDeviceRef defaultInputDevice() = 0;
    // Every device that can capture audio, in the directory's order, read afresh; may be empty.
    virtual std::vector<AudioDeviceRef> allInputDevices() = 0;
};

}  // namespace reroder
