#include "platform/x11/XDisplayCheck.h"

#include <xcb/xcb.h>

namespace reroder {

XDisplayCheck checkXDisplay(const std::string& name) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    // xcb checks the screen against the server's list itself, once connected.
    if (error == XCB_CONN_CLOSED_INVALID_SCREEN) return {XDisplayCheck::Answer::noSuchScreen, screen};
    return {error == 0 ? XDisplayCheck::Answer::usable : XDisplayCheck::Answer::unreachable, screen};
}

}  // namespace reroder
