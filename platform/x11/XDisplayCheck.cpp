/*
 * Makes a trial connection to an X server and sorts the outcome into three answers, handing the
 * connection on only when the display is usable.
 */
#include "platform/x11/XDisplayCheck.h"

#include <xcb/xcb.h>

namespace reroder {

void XDisconnect::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

XDisplayCheck checkXDisplay(const std::string& name) {
    int screen = 0;
    // xcb_connect returns an object even on failure, so it is owned at once and both error returns
    // disconnect it.
    XConnection connection(xcb_connect(name.empty() ? nullptr : name.c_str(), &screen));
    const int error = xcb_connection_has_error(connection.get());
    // xcb checks the screen against the server's list itself, once connected.
    if (error == XCB_CONN_CLOSED_INVALID_SCREEN) return {XDisplayCheck::Answer::noSuchScreen, screen, nullptr};
    if (error != 0) return {XDisplayCheck::Answer::unreachable, screen, nullptr};
    return {XDisplayCheck::Answer::usable, screen, std::move(connection)};
}

}  // namespace reroder
