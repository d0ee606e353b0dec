#pragma once

#include <memory>
#include <optional>

namespace reroder {

// Tells when the application in front may have changed on an X11 display, for the workspace's
// did-activate-application notification.
//
// Holds its own connection to $DISPLAY, made in the constructor, and subscribes to what the desktop
// announces: PropertyNotify of _NET_ACTIVE_WINDOW and _NET_SUPPORTING_WM_CHECK on the root window, the
// window manager's check window (its destruction: a window manager that stops; a new one announces
// itself on the root window), and while no window manager lives, the input focus (FocusIn/FocusOut on
// the root window and on every top-level window, new ones included). Focus moves made by a keyboard
// grab do not count.
//
// The owner watches fileDescriptor() for reading in its main loop and calls readEvents() whenever it
// is readable; nothing here polls or waits for an event. Main thread only. Says nothing on standard
// output: the frontmost application reports an unreachable or lost display.
class X11ActivationWatch {
public:
    X11ActivationWatch();
    ~X11ActivationWatch();
    X11ActivationWatch(const X11ActivationWatch&) = delete;
    X11ActivationWatch& operator=(const X11ActivationWatch&) = delete;

    // The socket to watch; std::nullopt when there is nothing to watch (no display, or the connection
    // broke, after which it stays so).
    std::optional<int> fileDescriptor() const;

    // Reads every event that has arrived, and leaves none queued, so the socket only becomes readable
    // again with new events. True when the application in front may have changed since the last call,
    // however many changes were seen; true once, too, when the connection breaks.
    bool readEvents();

private:
    class Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace reroder
