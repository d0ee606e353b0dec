#pragma once

#include <memory>

#include "platform/MicrophoneAuthorization.h"
#include "platform/SerialQueue.h"
#include "platform/pulse/PulseConnection.h"

namespace reroder {

// PulseAudio has no per-application consent: access is granted unless the server refuses the
// connection for lack of access rights.
class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    explicit PulseMicrophoneAuthorization(std::shared_ptr<PulseConnection> connection);
    int authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    std::shared_ptr<PulseConnection> connection_;
    // Answers arrive here, never on the caller's thread.
    SerialQueue answers_{"reroder.pulse.access"};
};

}  // namespace reroder
