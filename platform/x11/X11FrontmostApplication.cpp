#include "platform/x11/X11FrontmostApplication.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/StandardOutput.h"
#include "platform/x11/XcbConnection.h"

namespace reroder {
namespace {

using x11::Reply;

// Enough for any real window stack; guards against a tree that changes while we climb it.
constexpr int maxTreeDepth = 64;

std::optional<std::string> processName(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    // Read once a second: a plain read, without a stream's buffer and locale.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[64];  // the kernel keeps at most 16 bytes of a name
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    std::string_view name(buffer, static_cast<std::size_t>(length));
    name = name.substr(0, name.find('\n'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string displayName() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

}  // namespace

class X11FrontmostApplication::Display {
public:
    // The connection, or nullptr when the display cannot be reached.
    static std::unique_ptr<Display> open() {
        auto connection = x11::XcbConnection::open();
        if (!connection) return nullptr;
        auto display = std::make_unique<Display>(std::move(connection));
        if (!display->setUp()) return nullptr;
        return display;
    }

    explicit Display(std::unique_ptr<x11::XcbConnection> connection)
        : x_(std::move(connection)), c_(x_->get()), ewmh_(x_->ewmh()), root_(x_->root()) {}

    bool broken() const { return x_->broken(); }

    // std::nullopt only when the connection broke; otherwise the answer, which may itself be "none".
    std::optional<std::optional<RunningApplication>> frontmost() {
        // Nothing is subscribed, but the server sends some events to everyone (MappingNotify).
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
        }

        auto wmCheckCookie = xcb_ewmh_get_supporting_wm_check(ewmh_, root_);
        auto activeCookie = xcb_ewmh_get_active_window(ewmh_, x_->screen());
        auto focusCookie = xcb_get_input_focus(c_);
        // The second round's questions about the windows found last time go with the first: while the
        // window manager and the active window stay, one round trip answers.
        const xcb_window_t guessedWm = knownWm_;
        const xcb_window_t guessedActive = knownActive_;
        xcb_get_property_cookie_t earlyChild{};
        std::optional<OwnerCookies> earlyOwner;
        if (guessedWm != XCB_WINDOW_NONE) earlyChild = xcb_ewmh_get_supporting_wm_check(ewmh_, guessedWm);
        if (guessedActive != XCB_WINDOW_NONE) earlyOwner = askOwner(guessedActive);

        xcb_window_t wmWindow = XCB_WINDOW_NONE;
        xcb_window_t activeWindow = XCB_WINDOW_NONE;
        const bool hasWm = xcb_ewmh_get_supporting_wm_check_reply(ewmh_, wmCheckCookie, &wmWindow, nullptr) &&
                           wmWindow != XCB_WINDOW_NONE;
        const bool hasActive = xcb_ewmh_get_active_window_reply(ewmh_, activeCookie, &activeWindow, nullptr) &&
                               activeWindow != XCB_WINDOW_NONE;
        Reply<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c_, focusCookie, nullptr)};
        knownWm_ = hasWm ? wmWindow : xcb_window_t{XCB_WINDOW_NONE};
        knownActive_ = hasWm && hasActive ? activeWindow : xcb_window_t{XCB_WINDOW_NONE};
        // Answers about other windows than these are of no use; left unread they would pile up.
        const bool earlyChildFits = hasWm && wmWindow == guessedWm;
        const bool earlyOwnerFits = knownActive_ != XCB_WINDOW_NONE && activeWindow == guessedActive;
        if (guessedWm != XCB_WINDOW_NONE && !earlyChildFits) drop(earlyChild);
        if (earlyOwner && !earlyOwnerFits) drop(*earlyOwner);
        if (broken()) return std::nullopt;

        // The window manager's check window and the active window are asked about together: when either
        // changed since the last call, that is one more round trip.
        if (hasWm) {
            auto childCookie = earlyChildFits ? earlyChild : xcb_ewmh_get_supporting_wm_check(ewmh_, wmWindow);
            std::optional<OwnerCookies> owner;
            if (earlyOwnerFits) {
                owner = earlyOwner;
            } else if (hasActive) {
                owner = askOwner(activeWindow);
            }
            // A window manager that exited leaves its root property behind; its check window is gone
            // then (or no longer names itself), and so is any trust in _NET_ACTIVE_WINDOW.
            xcb_window_t child = XCB_WINDOW_NONE;
            const bool wmAlive =
                xcb_ewmh_get_supporting_wm_check_reply(ewmh_, childCookie, &child, nullptr) && child == wmWindow;
            // During a focus switch the property briefly reads None: nothing is in front then.
            std::optional<RunningApplication> answer;
            if (owner) answer = readOwner(*owner);
            if (broken()) return std::nullopt;
            if (wmAlive) return std::make_optional(answer);
        }

        // No window manager: the input focus decides.
        if (!focus) return std::optional<RunningApplication>{};
        auto window = topLevel(focus->focus);
        if (broken()) return std::nullopt;
        if (!window) return std::optional<RunningApplication>{};
        auto answer = readOwner(askOwner(*window));
        if (broken()) return std::nullopt;
        return std::make_optional(answer);
    }

private:
    struct OwnerCookies {
        std::optional<xcb_res_query_client_ids_cookie_t> clientIds;
        xcb_get_property_cookie_t pid;
        xcb_get_property_cookie_t wmClass;
    };

    bool setUp() {
        // QueryClientIds, which maps a window to its client's PID, came with version 1.2.
        const auto* res = xcb_get_extension_data(c_, &xcb_res_id);
        if (res && res->present) {
            Reply<xcb_res_query_version_reply_t> version{
                xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr)};
            hasClientIds_ =
                version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
        }
        return !broken();
    }

    // The child of the root window that holds this one; std::nullopt for the root itself or none.
    std::optional<xcb_window_t> topLevel(xcb_window_t window) {
        for (int depth = 0; depth < maxTreeDepth; ++depth) {
            if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
                return std::nullopt;
            }
            Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr)};
            if (!tree) return std::nullopt;
            if (tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }

    OwnerCookies askOwner(xcb_window_t window) {
        OwnerCookies cookies{std::nullopt, xcb_ewmh_get_wm_pid(ewmh_, window), xcb_icccm_get_wm_class(c_, window)};
        if (hasClientIds_) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cookies.clientIds = xcb_res_query_client_ids(c_, 1, &spec);
        }
        return cookies;
    }

    // Replies nobody will use are read and freed: they come right after the first round's, so this waits
    // for nothing more. (xcb_discard_reply would do, but it ends in a tail call to pthread_mutex_unlock,
    // which ThreadSanitizer, told to look past libxcb's own locking, takes for an unlock made here.)
    void drop(xcb_get_property_cookie_t cookie) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c_, cookie, &error)};
        Reply<xcb_generic_error_t> dropped{error};
    }

    void drop(const OwnerCookies& cookies) {
        if (cookies.clientIds) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_res_query_client_ids_reply_t> reply{
                xcb_res_query_client_ids_reply(c_, *cookies.clientIds, &error)};
            Reply<xcb_generic_error_t> dropped{error};
        }
        drop(cookies.pid);
        drop(cookies.wmClass);
    }

    // std::nullopt when the window no longer exists.
    std::optional<RunningApplication> readOwner(const OwnerCookies& cookies) {
        Reply<xcb_res_query_client_ids_reply_t> clientIds;
        if (cookies.clientIds) clientIds.reset(xcb_res_query_client_ids_reply(c_, *cookies.clientIds, nullptr));
        xcb_generic_error_t* rawError = nullptr;
        std::uint32_t wmPid = 0;
        const bool hasWmPid = xcb_ewmh_get_wm_pid_reply(ewmh_, cookies.pid, &wmPid, &rawError);
        Reply<xcb_generic_error_t> gone{rawError};
        std::optional<std::string> className;
        xcb_icccm_get_wm_class_reply_t wmClass{};
        if (xcb_icccm_get_wm_class_reply(c_, cookies.wmClass, &wmClass, nullptr)) {
            if (wmClass.class_name && *wmClass.class_name) className = wmClass.class_name;
            xcb_icccm_get_wm_class_reply_wipe(&wmClass);
        }
        if (gone) return std::nullopt;

        // The server's own view of the owner comes first: a client in another PID namespace (a
        // sandboxed launcher) announces a _NET_WM_PID that names some other process out here.
        if (clientIds) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(clientIds.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
                    xcb_res_client_id_value_value_length(it.data) < 1) {
                    continue;
                }
                if (auto name = processName(*xcb_res_client_id_value_value(it.data))) return RunningApplication{name};
            }
        }
        if (hasWmPid) {
            if (auto name = processName(wmPid)) return RunningApplication{name};
        }
        return RunningApplication{className};
    }

    std::unique_ptr<x11::XcbConnection> x_;
    xcb_connection_t* c_;
    xcb_ewmh_connection_t* ewmh_;
    xcb_window_t root_;
    bool hasClientIds_ = false;
    // The window manager's check window and the active window the last call found (None: not found).
    xcb_window_t knownWm_ = XCB_WINDOW_NONE;
    xcb_window_t knownActive_ = XCB_WINDOW_NONE;
};

X11FrontmostApplication::X11FrontmostApplication() : X11FrontmostApplication(defaultReconnectInterval) {}

X11FrontmostApplication::X11FrontmostApplication(std::chrono::steady_clock::duration reconnectInterval)
    : reconnectInterval_(reconnectInterval) {
    connect();
}

X11FrontmostApplication::~X11FrontmostApplication() = default;

void X11FrontmostApplication::connect() {
    if (displayName().empty()) {
        displayUnset_ = true;
        if (!reported_) writeLine("No X display (DISPLAY is not set): the frontmost application cannot be seen");
        reported_ = true;
        return;
    }
    display_ = Display::open();
    if (display_) {
        // A later loss is a new failure worth a line of its own.
        reported_ = false;
        nextAttempt_.reset();
        return;
    }
    if (!reported_) {
        writeLine("Cannot connect to X display \"" + displayName() + "\": the frontmost application cannot be seen");
    }
    reported_ = true;
    nextAttempt_ = std::chrono::steady_clock::now() + reconnectInterval_;
}

void X11FrontmostApplication::lose() {
    display_.reset();
    if (!reported_) {
        writeLine("Lost the connection to X display \"" + displayName() +
                  "\": the frontmost application cannot be seen");
    }
    reported_ = true;
    nextAttempt_ = std::chrono::steady_clock::now() + reconnectInterval_;
}

bool X11FrontmostApplication::connected() {
    if (display_) return true;
    if (displayUnset_ || (nextAttempt_ && std::chrono::steady_clock::now() < *nextAttempt_)) return false;
    connect();
    return display_ != nullptr;
}

std::optional<RunningApplication> X11FrontmostApplication::frontmostApplication() {
    if (!connected()) return std::nullopt;
    auto answer = display_->frontmost();
    if (!answer) {
        lose();
        return std::nullopt;
    }
    return *answer;
}

bool X11FrontmostApplication::displayReachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

}  // namespace reroder
