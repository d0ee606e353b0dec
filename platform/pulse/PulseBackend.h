#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/SoundBackend.h"

namespace reroder {

class NotificationCenter;
class PulseCaptureSystem;
class PulseConnection;
class ServerMicrophoneAuthorization;

// Over one shared libpulse connection, to PulseAudio or any server that speaks its protocol.
class PulseBackend final : public SoundBackend {
public:
    explicit PulseBackend(NotificationCenter& notificationCenter);
    ~PulseBackend() override;
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    std::shared_ptr<AudioDeviceDirectory> makeDeviceDirectory() override;
    CaptureSystem& captureSystem() override;
    MicrophoneAuthorization& microphoneAuthorization() override;
    // The server's own name for itself ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)"); none
    // while it is not connected.
    std::optional<std::string> serverName();

private:
    std::shared_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseCaptureSystem> capture_;
    std::unique_ptr<ServerMicrophoneAuthorization> authorization_;
};

}  // namespace reroder
