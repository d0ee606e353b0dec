#pragma once

#include <functional>

namespace reroder {

// Values of authorizationStatus(); anything else is possible and means none of these.
enum AuthorizationStatus : int {
    kAuthorizationNotDetermined = 0,
    kAuthorizationRestricted = 1,
    kAuthorizationDenied = 2,
    kAuthorizationAuthorized = 3,
};

class MicrophoneAuthorization {
public:
    virtual ~MicrophoneAuthorization() = default;
    // Main thread. The current status, at once, without asking the user.
    virtual int authorizationStatus() = 0;
    // Main thread. Returns at once; later calls completion exactly once with the answer (true when
    // granted), on a thread of the implementation's choosing.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace reroder
