#pragma once

#include <memory>
#include <string>

namespace reroder {

class AudioDeviceDirectory;
class CaptureSystem;
class MicrophoneAuthorization;

// Every sound-server facility over one connection of a backend's own. Usable at once; keeps
// working (with no devices) while the server is absent and reconnects by itself.
class SoundBackend {
public:
    virtual ~SoundBackend() = default;
    virtual std::shared_ptr<AudioDeviceDirectory> makeDeviceDirectory() = 0;
    virtual CaptureSystem& captureSystem() = 0;
    virtual MicrophoneAuthorization& microphoneAuthorization() = 0;
};

}  // namespace reroder
