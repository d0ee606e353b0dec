/*
 * Turns the connection's access-denied flag into an authorization status, read directly or
 * delivered through a serial queue.
 */
#include "platform/pulse/PulseMicrophoneAuthorization.h"

namespace reroder {

PulseMicrophoneAuthorization::PulseMicrophoneAuthorization(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

int PulseMicrophoneAuthorization::authorizationStatus() {
    return connection_->accessDenied() ? kAuthorizationDenied : kAuthorizationAuthorized;
}

void PulseMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    // Guards only the creation of the queue, so two first requests at once cannot make two.
    std::lock_guard lock(mutex_);
    if (!answers_) answers_ = std::make_unique<SerialQueue>("reroder.pulse.access", "reroder-access");
    // The flag is read when the task runs, not at the request.
    answers_->async(
        [connection = connection_, completion = std::move(completion)] { completion(!connection->accessDenied()); });
}

}  // namespace reroder
