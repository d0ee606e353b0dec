#pragma once

#include <functional>
#include <optional>
#include <string>

namespace reroder {

// The Qt platform plugin to ask for at start, from the environment (environment(name) gives a
// variable's value, "" when unset): "xcb" when an X display is named and the user chose no plugin
// (QT_QPA_PLATFORM unset or empty); otherwise nullopt, which leaves the choice to Qt. The frontmost
// window is read through X11 anyway, and on Qt's Wayland plugin a menu Reroder opens itself becomes a
// focused toplevel window that takes the focus from the game.
std::optional<std::string> chosenQtPlatform(const std::function<std::string(const char* name)>& environment);

}  // namespace reroder
