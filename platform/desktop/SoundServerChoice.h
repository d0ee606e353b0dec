#pragma once

#include <memory>

#include "platform/SoundBackend.h"

namespace reroder {

class NotificationCenter;

// The backend for the sound server this session has: PipeWire's own client library where the
// server that answers the PulseAudio protocol is PipeWire and its daemon answers too (capture then
// runs in the graph's cycle), else libpulse, which also serves a server that is not there yet and
// comes later. Says which in one line on standard output.
std::unique_ptr<SoundBackend> chooseSoundBackend(NotificationCenter& notificationCenter);

}  // namespace reroder
