#pragma once

#include <string>

namespace reroder {

// True when a compositor accepts a connection on the socket that a WAYLAND_DISPLAY value names,
// found as libwayland-client finds it: an absolute path as it is, a name inside the runtime folder.
// The connection is closed at once.
bool waylandDisplayReachable(const std::string& display, const std::string& runtimeDir);

}  // namespace reroder
