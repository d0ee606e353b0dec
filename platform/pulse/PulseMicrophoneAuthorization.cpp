#include "platform/pulse/PulseMicrophoneAuthorization.h"

namespace reroder {

PulseMicrophoneAuthorization::PulseMicrophoneAuthorization(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

int PulseMicrophoneAuthorization::authorizationStatus() {
    return connection_->accessDenied() ? kAuthorizationDenied : kAuthorizationAuthorized;
}

void PulseMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    answers_.async(
        [connection = connection_, completion = std::move(completion)] { completion(!connection->accessDenied()); });
}

}  // namespace reroder
