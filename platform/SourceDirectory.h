#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDeviceDirectory.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/SerialQueue.h"

namespace reroder {

// One source as a sound server reports it.
struct SourceInfo {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    bool isMonitor = false;
};

// What a sound-server connection answers about its sources; each call waits for the server a
// bounded time and, while it does not answer, answers as the server last reported.
class SourceCatalogue {
public:
    virtual ~SourceCatalogue() = default;
    // The sources that are not monitors, in the server's order.
    virtual std::vector<SourceInfo> inputSources() = 0;
    // The source with that name, monitors included; none when absent.
    virtual std::optional<SourceInfo> source(const std::string& name) = 0;
    virtual std::optional<std::string> defaultSourceName() = 0;
    // The last non-empty description seen for a source, across reconnects. Any thread.
    std::optional<std::string> lastKnownDescription(const std::string& sourceName) const;

protected:
    // An empty description is no news.
    void rememberDescription(const std::string& sourceName, const std::string& description);

private:
    mutable std::mutex descriptionsMutex_;
    std::map<std::string, std::string> lastDescriptions_;
};

// A source that is not a monitor, as one listing saw it; identified by the source name.
class SourceAudioDevice final : public AudioDevice {
public:
    SourceAudioDevice(std::shared_ptr<SourceCatalogue> catalogue, SourceInfo info);
    std::string name() const override;
    std::optional<std::string> uniqueID() const override { return info_.name; }
    bool isDefaultInput() const override;
    std::optional<double> actualSampleRate() const override;
    bool isSameDevice(const AudioDevice& other) const override;

private:
    std::shared_ptr<SourceCatalogue> catalogue_;
    SourceInfo info_;
};

class SourceDeviceDirectory final : public AudioDeviceDirectory {
public:
    explicit SourceDeviceDirectory(std::shared_ptr<SourceCatalogue> catalogue);
    AudioDeviceRef defaultInputDevice() override;
    std::vector<AudioDeviceRef> allInputDevices() override;

private:
    std::shared_ptr<SourceCatalogue> catalogue_;
};

// A sound server has no per-application consent: access is granted unless the server refuses the
// connection for lack of access rights.
class ServerMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    explicit ServerMicrophoneAuthorization(std::function<bool()> accessDenied)
        : accessDenied_(std::move(accessDenied)) {}
    int authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    const std::function<bool()> accessDenied_;
    // Answers arrive here, never on the caller's thread. Made at the first request: the status is
    // never "not determined" here, so the controller asks only through a test.
    std::mutex mutex_;
    std::unique_ptr<SerialQueue> answers_;
};

}  // namespace reroder
