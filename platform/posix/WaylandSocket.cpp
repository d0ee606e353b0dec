/*
 * Turns a display value into a socket path and tries a connect() on it, so a socket file with no
 * listener left counts as unreachable.
 */
#include "platform/posix/WaylandSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace reroder {

bool waylandDisplayReachable(const std::string& display, const std::string& runtimeDir) {
    if (display.empty()) return false;
    std::string path = display;
    if (display.front() != '/') {
        if (runtimeDir.empty()) return false;
        path = runtimeDir + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The ending null must fit too: with the 108 bytes Linux gives sun_path, the longest path
    // accepted is 107.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return reachable;
}

}  // namespace reroder
