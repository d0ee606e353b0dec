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

// Called on the main thread (the controller's menu and device restore). Usable as soon as it is
// constructed. Each call waits for the sound server a bounded time (a quarter of a second; while the
// server hangs, the answer comes at once from what it last reported). Posts kAudioDeviceListChanged
// itself, from the sound server's thread: the posting only queues the observers' call for the main
// thread, so no lock of the directory is held when they run.
class AudioDeviceDirectory {
public:
    virtual ~AudioDeviceDirectory() = default;
    // The system's default input device now; null when there is none.
    virtual AudioDeviceRef defaultInputDevice() = 0;
    // Every device that can capture audio, in the directory's order, read afresh; may be empty.
    virtual std::vector<AudioDeviceRef> allInputDevices() = 0;
};

}  // namespace reroder
