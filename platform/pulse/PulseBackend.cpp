#include "platform/pulse/PulseBackend.h"

#include "platform/pulse/PulseCapture.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseDeviceDirectory.h"
#include "platform/pulse/PulseMicrophoneAuthorization.h"

namespace reroder {

PulseBackend::PulseBackend(NotificationCenter& notificationCenter)
    : connection_(std::make_shared<PulseConnection>(notificationCenter)),
      capture_(std::make_unique<PulseCaptureSystem>(connection_)),
      authorization_(std::make_unique<PulseMicrophoneAuthorization>(connection_)) {}

PulseBackend::~PulseBackend() = default;

std::shared_ptr<AudioDeviceDirectory> PulseBackend::makeDeviceDirectory() {
    return std::make_shared<PulseDeviceDirectory>(connection_);
}

CaptureSystem& PulseBackend::captureSystem() {
    return *capture_;
}

MicrophoneAuthorization& PulseBackend::microphoneAuthorization() {
    return *authorization_;
}

}  // namespace reroder
