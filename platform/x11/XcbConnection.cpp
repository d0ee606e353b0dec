#include "platform/x11/XcbConnection.h"

namespace reroder::x11 {

std::unique_ptr<XcbConnection> XcbConnection::open() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto connection = std::make_unique<XcbConnection>(Key{});
    connection->screen_ = screen;
    // Interns the atoms (creating missing ones, so a window manager that starts later is still seen).
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &connection->ewmh_);
    if (!xcb_ewmh_init_atoms_replies(&connection->ewmh_, cookies, nullptr)) {
        // A failed init has freed its own lists.
        connection->ewmh_ = {};
        xcb_disconnect(c);
        return nullptr;
    }
    if (screen < 0 || screen >= connection->ewmh_.nb_screens) return nullptr;
    return connection;
}

XcbConnection::~XcbConnection() {
    if (!ewmh_.connection) return;
    xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(ewmh_.connection);
}

}  // namespace reroder::x11
