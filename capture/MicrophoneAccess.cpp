/*
 * Turns the current microphone authorization into a capture set-up or a status message, asking the
 * user first when nothing is decided yet.
 */
#include "app/AppDelegate.h"
#include "platform/MicrophoneAuthorization.h"

namespace reroder {

void AppDelegate::checkMicrophonePermission() {
    checkMicrophonePermission(true);
}

void AppDelegate::checkMicrophonePermission(bool start) {
    switch (platform_.microphoneAuthorization.authorizationStatus()) {
        case kAuthorizationNotDetermined:
            // The answer arrives later, on a thread the implementation picks, so configureCapture
            // may run off the main thread here, and this object must still exist then.
            platform_.microphoneAuthorization.requestAccess([this, start](bool granted) {
                if (granted) configureCapture(start);
            });
            return;
        case kAuthorizationRestricted:
            updateStatus(std::nullopt, "Access to microphone restricted...", "mic.slash.fill");
            return;
        case kAuthorizationDenied:
            updateStatus(std::nullopt, "Access to microphone denied...", "mic.slash.fill");
            return;
        case kAuthorizationAuthorized:
            configureCapture(start);
            return;
        default:
            return;
    }
}

}  // namespace reroder
