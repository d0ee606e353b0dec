#include "platform/desktop/SoundServerChoice.h"

#include "platform/StandardOutput.h"
#include "platform/pipewire/PipeWireBackend.h"
#include "platform/pulse/PulseBackend.h"

namespace reroder {

std::unique_ptr<SoundBackend> chooseSoundBackend(NotificationCenter& notificationCenter) {
    auto pulse = std::make_unique<PulseBackend>(notificationCenter);
    const auto name = pulse->serverName();
    // pipewire-pulse names itself "PulseAudio (on PipeWire 0.3.65)". A PipeWire that serves only
    // video beside a real PulseAudio is left alone.
    if (name && name->find("PipeWire") != std::string::npos) {
        auto native = std::make_unique<PipeWireBackend>(notificationCenter);
        if (native->connected()) {
            writeLine("Sound server: " + *name + "; recording through PipeWire itself");
            return native;
        }
        writeLine("Sound server: " + *name +
                  ", but PipeWire itself does not answer; recording through its "
                  "PulseAudio service");
        return pulse;
    }
    // None has answered yet (absent, or hung): libpulse takes whichever comes.
    writeLine(name ? "Sound server: " + *name
                   : "Sound server: none answers yet; recording through libpulse once one does");
    return pulse;
}

}  // namespace reroder
