#include "platform/x11/X11FrontmostApplication.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/StandardOutput.h"

namespace reroder {
namespace {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Enough for any real window stack; guards against a tree that changes while we climb it.
constexpr int maxTreeDepth = 64;

// The first 32-bit item of a CARDINAL or WINDOW property.
std::optional<std::uint32_t> firstWord(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) < 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    return value;
}

std::optional<std::string> processName(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

// WM_CLASS holds "instance\0class\0"; the class is the application's general name.
std::optional<std::string> wmClassName(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) return std::nullopt;
    std::string_view value(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    auto end = value.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    value.remove_prefix(end + 1);
    value = value.substr(0, value.find('\0'));
    if (value.empty()) return std::nullopt;
    return std::string(value);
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
        int screenNumber = 0;
        std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, &screenNumber));
        if (!c || xcb_connection_has_error(c.get())) return nullptr;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) return nullptr;

        auto display = std::make_unique<Display>(std::move(c), screens.data->root);
        if (!display->setUp()) return nullptr;
        return display;
    }

    Display(std::unique_ptr<xcb_connection_t, Disconnect> c, xcb_window_t root) : c_(std::move(c)), root_(root) {}

    bool broken() const { return xcb_connection_has_error(c_.get()) != 0; }

    // std::nullopt only when the connection broke; otherwise the answer, which may itself be "none".
    std::optional<std::optional<RunningApplication>> frontmost() {
        // Nothing is subscribed, but the server sends some events to everyone (MappingNotify).
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_.get())}) {
        }

        auto wmCheckCookie = xcb_get_property(c_.get(), 0, root_, supportingWmCheck_, XCB_ATOM_WINDOW, 0, 1);
        auto activeCookie = xcb_get_property(c_.get(), 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1);
        auto focusCookie = xcb_get_input_focus(c_.get());
        Reply<xcb_get_property_reply_t> wmCheck{xcb_get_property_reply(c_.get(), wmCheckCookie, nullptr)};
        Reply<xcb_get_property_reply_t> active{xcb_get_property_reply(c_.get(), activeCookie, nullptr)};
        Reply<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c_.get(), focusCookie, nullptr)};
        if (broken()) return std::nullopt;

        // The window manager's check window and the active window are asked about together, so a live
        // window manager costs one more round trip.
        auto wmWindow = firstWord(wmCheck.get());
        auto activeWindow = firstWord(active.get());
        if (wmWindow && *wmWindow != XCB_WINDOW_NONE) {
            auto childCookie = xcb_get_property(c_.get(), 0, *wmWindow, supportingWmCheck_, XCB_ATOM_WINDOW, 0, 1);
            std::optional<OwnerCookies> owner;
            if (activeWindow && *activeWindow != XCB_WINDOW_NONE) owner = askOwner(*activeWindow);
            // A window manager that exited leaves its root property behind; its check window is gone
            // then (or no longer names itself), and so is any trust in _NET_ACTIVE_WINDOW.
            Reply<xcb_get_property_reply_t> child{xcb_get_property_reply(c_.get(), childCookie, nullptr)};
            bool wmAlive = firstWord(child.get()) == *wmWindow;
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
        xcb_get_property_cookie_t pid;
        xcb_get_property_cookie_t wmClass;
        std::optional<xcb_res_query_client_ids_cookie_t> clientIds;
    };

    bool setUp() {
        auto intern = [&](std::string_view name) {
            // Created if missing, so a window manager that starts later is still seen.
            return xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
        };
        auto activeCookie = intern("_NET_ACTIVE_WINDOW");
        auto checkCookie = intern("_NET_SUPPORTING_WM_CHECK");
        auto pidCookie = intern("_NET_WM_PID");
        auto atom = [&](xcb_intern_atom_cookie_t cookie) -> xcb_atom_t {
            Reply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(c_.get(), cookie, nullptr)};
            return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        };
        activeWindow_ = atom(activeCookie);
        supportingWmCheck_ = atom(checkCookie);
        wmPid_ = atom(pidCookie);
        if (broken() || !activeWindow_ || !supportingWmCheck_ || !wmPid_) return false;

        // QueryClientIds, which maps a window to its client's PID, came with version 1.2.
        const auto* res = xcb_get_extension_data(c_.get(), &xcb_res_id);
        if (res && res->present) {
            Reply<xcb_res_query_version_reply_t> version{
                xcb_res_query_version_reply(c_.get(), xcb_res_query_version(c_.get(), 1, 2), nullptr)};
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
            Reply<xcb_query_tree_reply_t> tree{
                xcb_query_tree_reply(c_.get(), xcb_query_tree(c_.get(), window), nullptr)};
            if (!tree) return std::nullopt;
            if (tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }

    OwnerCookies askOwner(xcb_window_t window) {
        OwnerCookies cookies{xcb_get_property(c_.get(), 0, window, wmPid_, XCB_ATOM_CARDINAL, 0, 1),
                             xcb_get_property(c_.get(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                             std::nullopt};
        if (hasClientIds_) {
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            cookies.clientIds = xcb_res_query_client_ids(c_.get(), 1, &spec);
        }
        return cookies;
    }

    // std::nullopt when the window no longer exists.
    std::optional<RunningApplication> readOwner(const OwnerCookies& cookies) {
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_get_property_reply_t> pid{xcb_get_property_reply(c_.get(), cookies.pid, &rawError)};
        Reply<xcb_generic_error_t> error{rawError};
        Reply<xcb_get_property_reply_t> wmClass{xcb_get_property_reply(c_.get(), cookies.wmClass, nullptr)};
        Reply<xcb_res_query_client_ids_reply_t> clientIds;
        if (cookies.clientIds) {
            clientIds.reset(xcb_res_query_client_ids_reply(c_.get(), *cookies.clientIds, nullptr));
        }
        if (!pid) return std::nullopt;

        if (auto value = firstWord(pid.get())) {
            if (auto name = processName(*value)) return RunningApplication{name};
        }
        if (clientIds) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(clientIds.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4) continue;
                std::uint32_t value = 0;
                std::memcpy(&value, xcb_res_client_id_value_value(it.data), sizeof value);
                if (auto name = processName(value)) return RunningApplication{name};
            }
        }
        return RunningApplication{wmClassName(wmClass.get())};
    }

    std::unique_ptr<xcb_connection_t, Disconnect> c_;
    xcb_window_t root_;
    xcb_atom_t activeWindow_ = XCB_ATOM_NONE;
    xcb_atom_t supportingWmCheck_ = XCB_ATOM_NONE;
    xcb_atom_t wmPid_ = XCB_ATOM_NONE;
    bool hasClientIds_ = false;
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
