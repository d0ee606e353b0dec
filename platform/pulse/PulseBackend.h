#pragma once

#include <memory>

namespace reroder {

class AudioDeviceDirectory;
class CaptureSystem;
class MicrophoneAuthorization;
class NotificationCenter;
class PulseCaptureSystem;
class PulseConnection;
class PulseMicrophoneAuthorization;

// Every sound-server facility over one shared libpulse connection. Usable at once; keeps working
// (with no devices) while the server is absent and reconnects by itself.
class PulseBackend {
public:
    explicit PulseBackend(NotificationCenter& notificationCenter);
    ~PulseBackend();
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    std::shared_ptr<AudioDeviceDirectory> makeDeviceDirectory();
    CaptureSystem& captureSystem();
    MicrophoneAuthorization& microphoneAuthorization();

private:
    std::shared_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseCaptureSystem> capture_;
    std::unique_ptr<PulseMicrophoneAuthorization> authorization_;
};

}  // namespace reroder
