#pragma once

#include <memory>
#include <mutex>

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
    // Answers arrive here, never on the caller's thread. Made at the first request: the status is
    // never "not determined" here, so the controller asks only through a test.
    std::mutex mutex_;
    std::unique_ptr<SerialQueue> answers_;
};

}  // namespace reroder
