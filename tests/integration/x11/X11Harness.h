#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace reroder::test {

constexpr std::chrono::seconds settleTimeout{10};

// A private Xvfb in its own temporary folder. Without a display number it picks a free one itself
// (-displayfd); with one it takes that number, which lets a test bring a display back.
class XServer {
public:
    explicit XServer(std::vector<std::string> extraArgs = {}, std::optional<int> number = std::nullopt);
    ~XServer();

    const std::string& display() const { return display_; }
    int number() const { return number_; }
    pid_t pid() const { return process_->pid(); }
    void stop() { process_->stop(); }

private:
    std::string dir_;
    std::string display_;
    int number_ = -1;
    std::unique_ptr<ChildProcess> process_;
};

// openbox on the given display, with its home and caches in a temporary folder; ready once its check
// window names itself.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    ChildProcess& process() { return *process_; }

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

// One stand-in application window (tests/support/game), started from the binary of the given name.
class StandIn {
public:
    StandIn(const std::string& display, const std::string& name, std::vector<std::string> args = {});
    ~StandIn();
    xcb_window_t window() const { return window_; }
    ChildProcess& process() { return *process_; }

private:
    std::string dir_;
    std::string log_;
    std::unique_ptr<ChildProcess> process_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

// A relay in front of the server that counts its clients' round trips: each time a client sends after
// the server last sent to it, that is one more. Listens on 127.0.0.1 (a free TCP port of the X range).
class RoundTripCounter {
public:
    explicit RoundTripCounter(const XServer& server);
    ~RoundTripCounter();
    RoundTripCounter(const RoundTripCounter&) = delete;
    RoundTripCounter& operator=(const RoundTripCounter&) = delete;

    // The display name that reaches the server through this relay.
    const std::string& display() const { return display_; }
    int roundTrips() const { return roundTrips_.load(); }

private:
    void relay();
    // A new connection to the server; -1 when there is none.
    int connectToServer() const;

    std::string serverSocket_;
    std::string display_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> roundTrips_{0};
    std::thread thread_;
};

// The test's own connection, for looking at and steering the display.
class Probe {
public:
    explicit Probe(const std::string& display);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    xcb_window_t root() const { return root_; }
    // The first window a root property of type WINDOW names, if any.
    std::optional<xcb_window_t> rootWindowProperty(const std::string& name);
    void setRootWindowProperty(const std::string& name, xcb_window_t value);
    // Another client's window properties, as its owner would change them.
    void setWindowClass(xcb_window_t window, const std::string& className);
    void setWindowPid(xcb_window_t window, std::uint32_t pid);
    // Any property of any window as a careless or hostile client might set it: these bytes, in this
    // type and format (8, 16 or 32), however well they fit it.
    void setProperty(xcb_window_t window, const std::string& name, const std::string& type, std::uint8_t format,
                     std::string_view bytes);
    // True when the server accepted the request (a window not yet viewable is refused).
    bool setInputFocus(xcb_window_t window);
    // Asks the window manager to activate the window, as a pager would.
    void activate(xcb_window_t window);
    // A mapped child window inside parent, owned by this connection; under the given ID of its, if any.
    xcb_window_t createChild(xcb_window_t parent, std::optional<xcb_window_t> id = std::nullopt);
    // A mapped top-level window of this connection's that the window manager leaves alone
    // (override-redirect, as a popup's): its opening and closing change nothing the manager announces.
    xcb_window_t createUnmanagedWindow();
    // An unmapped window that names itself in _NET_SUPPORTING_WM_CHECK, as a window manager's does.
    xcb_window_t createCheckWindow();
    // One of this connection's own windows.
    void destroyWindow(xcb_window_t window);
    // An ID of this connection's that names no window.
    xcb_window_t unusedWindowId() { return xcb_generate_id(c_); }
    bool windowManagerAlive();
    bool windowExists(xcb_window_t window);

private:
    xcb_atom_t atom(const std::string& name);
    // One round trip: the server has carried out every request sent before it.
    void sync();

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

std::string readFile(const std::string& path);

// A display number well above those -displayfd hands out, with no server on it.
int unusedDisplayNumber();

}  // namespace reroder::test
