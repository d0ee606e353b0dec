#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/wayland/CompositorFocus.h"

namespace reroder {

// The compositor's focus report this session offers, chosen from its environment (environment(name)
// gives a variable's value, "" when unset): none outside a Wayland session (no WAYLAND_DISPLAY), sway's
// IPC where SWAYSOCK is set. Where a Wayland session offers none it says so in one line on standard
// output and gives nullptr: only XWayland windows are seen there. Main thread, after the
// QCoreApplication exists.
std::unique_ptr<CompositorFocus> chooseCompositorFocus(const std::function<std::string(const char*)>& environment);

}  // namespace reroder
