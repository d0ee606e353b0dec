#include "app/AppDelegate.h"
#include "platform/MicrophoneAuthorization.h"

namespace reroder {

void AppDelegate::checkMicrophonePermission() {
    switch (platform_.microphoneAuthorization.authorizationStatus()) {
        case kAuthorizationNotDetermined:
            platform_.microphoneAuthorization.requestAccess([this](bool granted) {
                if (granted) startCapture();
            });
            return;
        case kAuthorizationRestricted:
            updateStatus(std::nullopt, "Access to microphone restricted...", "mic.slash.fill");
            return;
        case kAuthorizationDenied:
            updateStatus(std::nullopt, "Access to microphone denied...", "mic.slash.fill");
            return;
        case kAuthorizationAuthorized:
            startCapture();
            return;
        default:
            return;
    }
}

}  // namespace reroder
