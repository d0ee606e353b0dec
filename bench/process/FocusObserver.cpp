// A separate observer of the active window for the focus benchmark (focus.py): prints one line per
// change of the root window's _NET_ACTIVE_WINDOW, "<CLOCK_MONOTONIC seconds> <window>", the clock read
// as soon as the event is in, before the property is asked for.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X display\n");
        return 1;
    }
    xcb_ewmh_connection_t ewmh{};
    if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return 1;
    const xcb_window_t root = ewmh.screens[screen]->root;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const bool active = (event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
                            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == ewmh._NET_ACTIVE_WINDOW;
        std::free(event);
        if (!active) continue;
        xcb_window_t window = XCB_WINDOW_NONE;
        if (!xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, screen), &window, nullptr)) {
            window = XCB_WINDOW_NONE;
        }
        std::printf("%lld.%09ld %u\n", static_cast<long long>(now.tv_sec), now.tv_nsec, window);
        std::fflush(stdout);
    }
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
    return 0;
}
