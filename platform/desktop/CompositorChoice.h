#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/wayland/CompositorFocus.h"

namespace reroder {

// The compositor's focus report this session offers, chosen from its environment (environment(name)
// gives a variable's value, "" when unset): none outside a Wayland session (no WAYLAND_DISPLAY), sway's
// IPC where SWAYSOCK is set, a KWin script where KWin is on the session bus or the desktop is KDE, the
// GNOME Shell extension where GNOME Shell is on the bus or the desktop is GNOME (without the extension
// it says once, in a line and a desktop notification, how to enable it). Where a Wayland session offers
// none it says so in one line on standard output and gives nullptr: only XWayland windows are seen
// there. Main thread, after the QCoreApplication exists.
std::unique_ptr<CompositorFocus> chooseCompositorFocus(const std::function<std::string(const char*)>& environment);

}  // namespace reroder
