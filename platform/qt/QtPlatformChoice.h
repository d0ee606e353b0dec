#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reroder {

// The Qt platform plugin to ask for at start, from the environment (environment(name) gives a
// variable's value, "" when unset): "xcb" when an X display is named and the user chose no plugin
// (QT_QPA_PLATFORM unset or empty); otherwise nullopt, which leaves the choice to Qt. The frontmost
// window is read through X11 anyway, and on Qt's Wayland plugin a menu Reroder opens itself becomes a
// focused toplevel window that takes the focus from the game.
std::optional<std::string> chosenQtPlatform(const std::function<std::string(const char* name)>& environment);

// The value of one of Qt's own options (name "platform" for -platform), read as QGuiApplication reads
// it: the argument after the last "-name" or "--name"; nullopt when there is none. arguments[0] is
// the program.
std::optional<std::string> qtOption(const std::vector<std::string>& arguments, std::string_view name);

// The plugins a platform request names, in the order Qt tries them: "wayland;xcb:arg=1" names
// "wayland", then "xcb" (what follows a colon is the plugin's own arguments).
std::vector<std::string> requestedPlatforms(std::string_view request);

// The names of the platform plugins this Qt can load (lower case, as Qt matches them without regard
// to case), read from the plugins' metadata without loading them. Qt aborts the process when it is
// asked for another.
std::vector<std::string> availablePlatforms();

}  // namespace reroder
