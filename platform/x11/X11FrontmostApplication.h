#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Workspace.h"

namespace reroder {

// The application in front on an X11 display (or XWayland), for the workspace's frontmost application.
//
// Holds its own connection to $DISPLAY, made in the constructor. The answer is the active window the
// window manager announces (_NET_ACTIVE_WINDOW, trusted only while the window named by
// _NET_SUPPORTING_WM_CHECK is alive and the window itself exists; the root window named there is nothing
// in front), or without a window manager the input focus window, climbed to its top-level window. The
// name is the process name (/proc/PID/comm) of the window's owner, the PID taken from the X server
// (X-Resource: true across PID namespaces) or else from _NET_WM_PID; with no PID to be found, the
// WM_CLASS class, when the property is what ICCCM says (instance and class, each ending in a zero byte)
// and at most 1 KiB. Never the title: it changes and can contain anything. Every property is another
// client's and read only within its reply.
//
// Main thread only. Two round trips find the window manager's answer, and it is kept while nothing it
// rests on changes: the connection watches the root window's two properties, the check window and the
// active window (their destruction; the check window's property, the active window's PID and class),
// and reads what arrived, without waiting, at each call. So a call asks the server nothing while the
// window manager and the active window stay; the process name is still read afresh. Without a window
// manager, or while _NET_ACTIVE_WINDOW names a closed window, each call asks again. Never aborts:
// without a display, or once the connection breaks, it writes one line on standard output and reports
// std::nullopt; after that it tries to connect again at most once per reconnect interval (never when
// DISPLAY is unset), and says nothing more until a connection it made is lost again.
class X11FrontmostApplication {
public:
    X11FrontmostApplication();
    explicit X11FrontmostApplication(std::chrono::steady_clock::duration reconnectInterval);
    ~X11FrontmostApplication();
    X11FrontmostApplication(const X11FrontmostApplication&) = delete;
    X11FrontmostApplication& operator=(const X11FrontmostApplication&) = delete;

    // std::nullopt when no window is in front or there is no display; a window in front whose owner
    // cannot be named gives a RunningApplication without a name.
    std::optional<RunningApplication> frontmostApplication();

    static constexpr std::chrono::seconds defaultReconnectInterval{30};

private:
    class Display;

    bool connected();
    void connect();
    void lose();

    std::unique_ptr<Display> display_;
    std::chrono::steady_clock::duration reconnectInterval_;
    std::optional<std::chrono::steady_clock::time_point> nextAttempt_;
    bool displayUnset_ = false;
    bool reported_ = false;
};

}  // namespace reroder
