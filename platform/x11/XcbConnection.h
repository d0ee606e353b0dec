#pragma once

// What the X11 backend's classes share: a connection of their own to $DISPLAY with the EWMH atoms
// interned, and ownership of xcb's malloc'ed replies.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>

namespace reroder::x11 {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

class XcbConnection {
    // Only open() makes one.
    struct Key {
        explicit Key() = default;
    };

public:
    // The connection to $DISPLAY, or nullptr when the display cannot be reached.
    static std::unique_ptr<XcbConnection> open();
    explicit XcbConnection(Key) {}
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return ewmh_.connection; }
    xcb_ewmh_connection_t* ewmh() { return &ewmh_; }
    int screen() const { return screen_; }
    xcb_window_t root() const { return ewmh_.screens[screen_]->root; }
    bool broken() const { return xcb_connection_has_error(ewmh_.connection) != 0; }

private:
    xcb_ewmh_connection_t ewmh_{};
    int screen_ = 0;
};

}  // namespace reroder::x11
