/*
 * Hands out the capture system, the authorization and new device directories, which all share one
 * connection.
 */
#include "platform/pulse/PulseBackend.h"

#include "platform/SourceDirectory.h"
#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/PulseConnection.h"

namespace reroder {

// The lambda holds its own shared_ptr, not this, so the connection lasts as long as the callback
// does.
PulseBackend::PulseBackend(NotificationCenter& notificationCenter)
    : connection_(std::make_shared<PulseConnection>(notificationCenter)),
      capture_(std::make_unique<PulseCaptureSystem>(connection_)),
      authorization_(std::make_unique<ServerMicrophoneAuthorization>(
          [connection = connection_] { return connection->accessDenied(); })) {}

// Defaulted here because unique_ptr needs the complete types to delete them, and the header only
// forward-declares them.
PulseBackend::~PulseBackend() = default;

std::shared_ptr<AudioDeviceDirectory> PulseBackend::makeDeviceDirectory() {
    return std::make_shared<SourceDeviceDirectory>(connection_);
}

CaptureSystem& PulseBackend::captureSystem() {
    return *capture_;
}

MicrophoneAuthorization& PulseBackend::microphoneAuthorization() {
    return *authorization_;
}

std::optional<std::string> PulseBackend::serverName() {
    return connection_->serverName();
}

}  // namespace reroder
