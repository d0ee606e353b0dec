#pragma once

#include <memory>

#include "platform/CaptureSession.h"
#include "platform/pipewire/PipeWireConnection.h"

namespace reroder {

// Sessions that record through one pw_stream per run, linked to one source node by name.
class PipeWireCaptureSystem final : public CaptureSystem {
public:
    explicit PipeWireCaptureSystem(std::shared_ptr<PipeWireConnection> connection)
        : connection_(std::move(connection)) {}
    std::shared_ptr<CaptureSession> makeSession() override;
    std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
    std::shared_ptr<CaptureInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) override;
    std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override;

private:
    const std::shared_ptr<PipeWireConnection> connection_;
};

}  // namespace reroder
