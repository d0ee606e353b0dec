#include "platform/x11/X11FrontmostApplication.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/StandardOutput.h"
#include "platform/posix/ProcessNameFile.h"
#include "platform/x11/XcbConnection.h"

namespace reroder {
namespace {

using x11::Reply;

// Enough for any real window stack; guards against a tree that changes while we climb it.
constexpr int maxTreeDepth = 64;

std::string displayName() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// On the check window: it goes (DestroyNotify) or names another (PropertyNotify). On the active window:
// it goes, or its PID or class changes. Both are other clients' windows; these masks are not exclusive.
constexpr std::uint32_t kWatchedWindowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// Longer than any real WM_CLASS (a name and a class, each a word or two); a longer one names nothing.
constexpr std::uint32_t kMaxWmClassBytes = 1024;

// The class in a WM_CLASS value: instance and class, each ending in a zero byte. Another client wrote
// it, so anything else (empty, unterminated, cut off, not 8-bit text) names nothing; read only within
// what the reply holds.
std::optional<std::string> wmClassName(const xcb_get_property_reply_t& reply) {
    if (reply.type != XCB_ATOM_STRING || reply.format != 8 || reply.bytes_after != 0) return std::nullopt;
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(xcb_get_property_value_length(&reply)),
                                              std::size_t{reply.length} * 4);
    std::string_view value(static_cast<const char*>(xcb_get_property_value(&reply)), length);
    const auto instanceEnd = value.find('\0');
    if (instanceEnd == std::string_view::npos) return std::nullopt;
    value.remove_prefix(instanceEnd + 1);
    const auto classEnd = value.find('\0');
    if (classEnd == std::string_view::npos || classEnd == 0) return std::nullopt;
    return std::string(value.substr(0, classEnd));
}

// What names the owner of a window: its processes, to try in turn (the server's PID first), then its class.
struct Owner {
    std::vector<ProcessNameFile> processes;
    std::optional<std::string> className;

    void addPid(std::uint32_t pid) {
        if (std::any_of(processes.begin(), processes.end(),
                        [&](const auto& process) { return process.pid() == static_cast<pid_t>(pid); })) {
            return;
        }
        processes.emplace_back(static_cast<pid_t>(pid));
    }
    // The process name is read afresh each time: a process may change it.
    RunningApplication name() const {
        for (const auto& process : processes) {
            if (auto name = process.read()) return RunningApplication{name};
        }
        return RunningApplication{className};
    }
};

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
        // The window manager's answer holds until an event says what it rests on changed; meanwhile
        // the server is not asked again.
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
            if (invalidates(*event)) known_.reset();
        }
        if (broken()) return std::nullopt;
        if (known_) return std::make_optional(named(*known_));

        auto wmCheckCookie = xcb_ewmh_get_supporting_wm_check(ewmh_, root_);
        // Events from before this are seen in the answers; later ones may not be.
        askedFrom_ = wmCheckCookie.sequence;
        auto activeCookie = xcb_ewmh_get_active_window(ewmh_, x_->screen());
        auto focusCookie = xcb_get_input_focus(c_);
        xcb_window_t wmWindow = XCB_WINDOW_NONE;
        xcb_window_t activeWindow = XCB_WINDOW_NONE;
        const bool hasWm = xcb_ewmh_get_supporting_wm_check_reply(ewmh_, wmCheckCookie, &wmWindow, nullptr) &&
                           wmWindow != XCB_WINDOW_NONE;
        // The root window is the desktop itself, no application's: named active, nothing is in front.
        const bool hasActive = xcb_ewmh_get_active_window_reply(ewmh_, activeCookie, &activeWindow, nullptr) &&
                               activeWindow != XCB_WINDOW_NONE && activeWindow != root_;
        Reply<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c_, focusCookie, nullptr)};
        if (broken()) return std::nullopt;

        if (hasWm) {
            // Watched before they are asked about, so a change right after the answer is seen.
            watch(wmWindow, hasActive ? activeWindow : xcb_window_t{XCB_WINDOW_NONE});
            auto childCookie = xcb_ewmh_get_supporting_wm_check(ewmh_, wmWindow);
            std::optional<OwnerCookies> owner;
            if (hasActive) owner = askOwner(activeWindow);
            // A window manager that exited leaves its root property behind; its check window is gone
            // then (or no longer names itself), and so is any trust in _NET_ACTIVE_WINDOW.
            xcb_window_t child = XCB_WINDOW_NONE;
            const bool wmAlive =
                xcb_ewmh_get_supporting_wm_check_reply(ewmh_, childCookie, &child, nullptr) && child == wmWindow;
            // During a focus switch the property briefly reads None: nothing is in front then.
            std::optional<Owner> answer;
            if (owner) answer = readOwner(*owner);
            if (broken()) return std::nullopt;
            if (wmAlive) {
                // A property naming a closed window may never change again: asked afresh each time. Nothing
                // is selected there, so a window that opens under its ID is selected on when it is asked about.
                if (owner && !answer) {
                    watchedActive_ = XCB_WINDOW_NONE;
                    return std::make_optional(std::optional<RunningApplication>{});
                }
                known_ = std::move(answer);
                return std::make_optional(named(*known_));
            }
        }

        // No window manager: the input focus decides, asked afresh each time.
        watch(XCB_WINDOW_NONE, XCB_WINDOW_NONE);
        if (!focus) return std::optional<RunningApplication>{};
        auto window = topLevel(focus->focus);
        if (broken()) return std::nullopt;
        if (!window) return std::optional<RunningApplication>{};
        auto answer = readOwner(askOwner(*window));
        if (broken()) return std::nullopt;
        return std::make_optional(named(answer));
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
        // The root window's _NET_ACTIVE_WINDOW and _NET_SUPPORTING_WM_CHECK.
        const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &rootMask);
        return !broken();
    }

    static std::optional<RunningApplication> named(const std::optional<Owner>& owner) {
        if (!owner) return std::nullopt;
        return owner->name();
    }

    // True when the event may change the answer it was given after.
    bool invalidates(const xcb_generic_event_t& event) {
        // Whatever happened before the last answer was asked is in it already.
        if (static_cast<std::int32_t>(event.full_sequence - askedFrom_) < 0) return false;
        switch (event.response_type & ~0x80) {
            case XCB_PROPERTY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                if (e.window == root_) {
                    return e.atom == ewmh_->_NET_ACTIVE_WINDOW || e.atom == ewmh_->_NET_SUPPORTING_WM_CHECK;
                }
                if (e.window == watchedWm_ && e.atom == ewmh_->_NET_SUPPORTING_WM_CHECK) return true;
                return e.window == watchedActive_ && (e.atom == ewmh_->_NET_WM_PID || e.atom == XCB_ATOM_WM_CLASS);
            }
            case XCB_DESTROY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
                if (e.window != watchedWm_ && e.window != watchedActive_) return false;
                // Gone: nothing to stop watching there.
                if (e.window == watchedWm_) watchedWm_ = XCB_WINDOW_NONE;
                if (e.window == watchedActive_) watchedActive_ = XCB_WINDOW_NONE;
                return true;
            }
            default:
                // Other changes to the watched windows, and errors from watching one that was gone.
                return false;
        }
    }

    // Watches these two windows (None: none) instead of the ones before. The root window keeps the mask
    // setUp gave it, whatever another client names: everything else rests on its PropertyNotify.
    void watch(xcb_window_t wm, xcb_window_t active) {
        const std::uint32_t none = 0;
        auto selectable = [&](xcb_window_t window) { return window != XCB_WINDOW_NONE && window != root_; };
        for (xcb_window_t old : {watchedWm_, watchedActive_}) {
            if (selectable(old) && old != wm && old != active) {
                xcb_change_window_attributes(c_, old, XCB_CW_EVENT_MASK, &none);
            }
        }
        for (xcb_window_t window : {wm, active}) {
            if (selectable(window) && window != watchedWm_ && window != watchedActive_) {
                xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &kWatchedWindowMask);
            }
        }
        watchedWm_ = wm;
        watchedActive_ = active;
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
        OwnerCookies cookies{
            std::nullopt, xcb_ewmh_get_wm_pid(ewmh_, window),
            xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxWmClassBytes / 4)};
        if (hasClientIds_) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cookies.clientIds = xcb_res_query_client_ids(c_, 1, &spec);
        }
        return cookies;
    }

    // std::nullopt when the window no longer exists.
    std::optional<Owner> readOwner(const OwnerCookies& cookies) {
        Reply<xcb_res_query_client_ids_reply_t> clientIds;
        if (cookies.clientIds) clientIds.reset(xcb_res_query_client_ids_reply(c_, *cookies.clientIds, nullptr));
        xcb_generic_error_t* rawError = nullptr;
        std::uint32_t wmPid = 0;
        const bool hasWmPid = xcb_ewmh_get_wm_pid_reply(ewmh_, cookies.pid, &wmPid, &rawError);
        Reply<xcb_generic_error_t> gone{rawError};
        Owner owner;
        if (Reply<xcb_get_property_reply_t> wmClass{xcb_get_property_reply(c_, cookies.wmClass, nullptr)}) {
            owner.className = wmClassName(*wmClass);
        }
        if (gone) return std::nullopt;

        // The server's own view of the owner comes first: a client in another PID namespace (a
        // sandboxed launcher) announces a _NET_WM_PID that names some other process out here.
        if (clientIds) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(clientIds.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1) {
                    owner.addPid(*xcb_res_client_id_value_value(it.data));
                }
            }
        }
        if (hasWmPid) owner.addPid(wmPid);
        return owner;
    }

    std::unique_ptr<x11::XcbConnection> x_;
    xcb_connection_t* c_;
    xcb_ewmh_connection_t* ewmh_;
    xcb_window_t root_;
    bool hasClientIds_ = false;
    // The windows the answer rests on, watched for changes (None: none).
    xcb_window_t watchedWm_ = XCB_WINDOW_NONE;
    xcb_window_t watchedActive_ = XCB_WINDOW_NONE;
    // The window manager's answer while nothing it rests on changed; the inner None: nothing in front.
    std::optional<std::optional<Owner>> known_;
    // The sequence number of the first question of the last answer.
    unsigned int askedFrom_ = 0;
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
        if (!reported_) writeLine("No X display (DISPLAY is not set): X11 and XWayland windows cannot be seen");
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

}  // namespace reroder
