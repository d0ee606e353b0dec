#pragma once

#include <memory>

#include "platform/SoundBackend.h"

namespace reroder {

class NotificationCenter;
class PipeWireCaptureSystem;
class PipeWireConnection;
class ServerMicrophoneAuthorization;

// Over one connection to the PipeWire daemon itself: capture runs in the graph's own cycle, with
// none of the PulseAudio protocol's buffering in between.
class PipeWireBackend final : public SoundBackend {
public:
    explicit PipeWireBackend(NotificationCenter& notificationCenter);
    ~PipeWireBackend() override;
    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    std::shared_ptr<AudioDeviceDirectory> makeDeviceDirectory() override;
    CaptureSystem& captureSystem() override;
    MicrophoneAuthorization& microphoneAuthorization() override;
    // Whether the daemon has answered and is still connected.
    bool connected();

private:
    std::shared_ptr<PipeWireConnection> connection_;
    std::unique_ptr<PipeWireCaptureSystem> capture_;
    std::unique_ptr<ServerMicrophoneAuthorization> authorization_;
};

}  // namespace reroder
