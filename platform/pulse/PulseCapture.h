/*
 * Declares the factory through which capture sessions, devices, inputs and audio outputs are
 * obtained for PulseAudio sources.
 */
#pragma once

#include <memory>

#include "platform/CaptureSession.h"
#include "platform/pulse/PulseConnection.h"

namespace reroder {

// Sessions that record through one pa_stream per run, by source name.
class PulseCaptureSystem final : public CaptureSystem {
public:
    explicit PulseCaptureSystem(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<CaptureSession> makeSession() override;
    std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
    std::shared_ptr<CaptureInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) override;
    std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override;

private:
    // Shared ownership keeps the connection, and with it the loop thread, alive for at least as
    // long as this factory.
    const std::shared_ptr<PulseConnection> connection_;
};

}  // namespace reroder
