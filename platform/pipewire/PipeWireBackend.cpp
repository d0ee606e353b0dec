/*
 * Makes one shared daemon connection and gives it to the capture system, the authorization's check
 * and each device directory, so that all of them work from the same table of sources.
 */
#include "platform/pipewire/PipeWireBackend.h"

#include "platform/SourceDirectory.h"
#include "platform/pipewire/PipeWireCapture.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace reroder {

// connection_ must be initialized before the two members built from it, which its place as the
// first member in the class ensures.
PipeWireBackend::PipeWireBackend(NotificationCenter& notificationCenter)
    : connection_(std::make_shared<PipeWireConnection>(notificationCenter)),
      capture_(std::make_unique<PipeWireCaptureSystem>(connection_)),
      authorization_(std::make_unique<ServerMicrophoneAuthorization>(
          [connection = connection_] { return connection->accessDenied(); })) {}

PipeWireBackend::~PipeWireBackend() = default;

std::shared_ptr<AudioDeviceDirectory> PipeWireBackend::makeDeviceDirectory() {
    return std::make_shared<SourceDeviceDirectory>(connection_);
}

CaptureSystem& PipeWireBackend::captureSystem() {
    return *capture_;
}

MicrophoneAuthorization& PipeWireBackend::microphoneAuthorization() {
    return *authorization_;
}

bool PipeWireBackend::connected() {
    return connection_->connected();
}

}  // namespace reroder
