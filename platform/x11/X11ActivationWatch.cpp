#include "platform/x11/X11ActivationWatch.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include "platform/x11/XcbConnection.h"

namespace reroder {
namespace {

using x11::Reply;

constexpr std::uint32_t kRootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
// Without a window manager nobody announces the active window: the focus itself is watched, on the
// root window (focus to PointerRoot or None) and on every top-level window, which new ones join.
constexpr std::uint32_t kRootFocusMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
constexpr std::uint32_t kTopLevelMask = XCB_EVENT_MASK_FOCUS_CHANGE;
// Its destruction is a window manager that stops; a property it rewrites, one that restarts.
constexpr std::uint32_t kCheckWindowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

}  // namespace

class X11ActivationWatch::Watch {
public:
    explicit Watch(std::unique_ptr<x11::XcbConnection> connection)
        : x_(std::move(connection)), c_(x_->get()), ewmh_(x_->ewmh()), root_(x_->root()) {
        select(root_, kRootMask);
        follow();
        xcb_flush(c_);
    }

    int fileDescriptor() const { return xcb_get_file_descriptor(c_); }
    bool broken() const { return x_->broken(); }

    bool read() {
        bool changed = false;
        for (;;) {
            while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) changed |= handle(*event);
            if (broken()) return true;
            if (!followPending_) break;
            // Its round trips may queue further events: read again until nothing is left.
            followPending_ = false;
            follow();
        }
        xcb_flush(c_);
        return changed;
    }

private:
    // True when the event may mean another application in front.
    bool handle(const xcb_generic_event_t& event) {
        switch (event.response_type & ~0x80) {
            case XCB_PROPERTY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                if (e.window == root_ && e.atom == ewmh_->_NET_ACTIVE_WINDOW) return true;
                if (e.atom == ewmh_->_NET_SUPPORTING_WM_CHECK) {
                    followPending_ = true;
                    return true;
                }
                return false;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
                if (e.window != wmCheck_) return false;
                wmCheck_.reset();
                followPending_ = true;
                return true;
            }
            case XCB_FOCUS_IN:
            case XCB_FOCUS_OUT: {
                // A keyboard grab (a menu, a drag) moves no focus.
                const auto& e = reinterpret_cast<const xcb_focus_in_event_t&>(event);
                return watchingFocus_ && e.mode != XCB_NOTIFY_MODE_GRAB && e.mode != XCB_NOTIFY_MODE_UNGRAB;
            }
            case XCB_CREATE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
                if (watchingFocus_ && e.parent == root_) select(e.window, maskFor(e.window));
                return false;
            }
            case XCB_REPARENT_NOTIFY: {
                // A window manager that goes hands its clients back to the root window.
                const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
                if (watchingFocus_ && e.parent == root_) select(e.window, maskFor(e.window));
                return false;
            }
            default:
                // Errors from selecting on a window that was already gone, and events nobody asked for.
                return false;
        }
    }

    // Finds the window manager's check window, watches it, and watches the focus while none lives.
    void follow() {
        xcb_window_t check = XCB_WINDOW_NONE;
        if (!xcb_ewmh_get_supporting_wm_check_reply(ewmh_, xcb_ewmh_get_supporting_wm_check(ewmh_, root_), &check,
                                                    nullptr)) {
            check = XCB_WINDOW_NONE;
        }
        if (check == root_) {
            // Named by another client: the root window keeps its own mask, which sees its property, and
            // never goes.
            wmCheck_ = check;
        } else if (check != XCB_WINDOW_NONE && check != wmCheck_) {
            // Selected before its property is read, so a window manager that goes right after is seen.
            Reply<xcb_generic_error_t> gone{xcb_request_check(
                c_, xcb_change_window_attributes_checked(c_, check, XCB_CW_EVENT_MASK, &kCheckWindowMask))};
            wmCheck_ = gone ? std::nullopt : std::make_optional(check);
        }
        bool alive = false;
        if (wmCheck_ && *wmCheck_ == check) {
            xcb_window_t named = XCB_WINDOW_NONE;
            alive = xcb_ewmh_get_supporting_wm_check_reply(ewmh_, xcb_ewmh_get_supporting_wm_check(ewmh_, check),
                                                           &named, nullptr) &&
                    named == check;
        }
        watchFocus(!alive);
    }

    void watchFocus(bool on) {
        if (on == watchingFocus_) return;
        watchingFocus_ = on;
        select(root_, on ? kRootMask | kRootFocusMask : kRootMask);
        if (!on) return;
        // Windows made from here on are seen as they come (CreateNotify).
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)};
        if (!tree) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) select(children[i], maskFor(children[i]));
    }

    // One mask per window and client: the check window keeps its own events when it is a top-level one.
    std::uint32_t maskFor(xcb_window_t window) const {
        return window == wmCheck_ ? kTopLevelMask | kCheckWindowMask : kTopLevelMask;
    }

    void select(xcb_window_t window, std::uint32_t mask) {
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    }

    std::unique_ptr<x11::XcbConnection> x_;
    xcb_connection_t* c_;
    xcb_ewmh_connection_t* ewmh_;
    xcb_window_t root_;
    // The check window of the window manager, once selected on.
    std::optional<xcb_window_t> wmCheck_;
    bool watchingFocus_ = false;
    bool followPending_ = false;
};

X11ActivationWatch::X11ActivationWatch() {
    if (auto connection = x11::XcbConnection::open()) {
        watch_ = std::make_unique<Watch>(std::move(connection));
        if (watch_->broken()) watch_.reset();
    }
}

X11ActivationWatch::~X11ActivationWatch() = default;

std::optional<int> X11ActivationWatch::fileDescriptor() const {
    if (!watch_) return std::nullopt;
    return watch_->fileDescriptor();
}

bool X11ActivationWatch::readEvents() {
    if (!watch_) return false;
    const bool changed = watch_->read();
    // A broken connection stays readable (end of file): drop it, so nobody watches it in a loop.
    if (watch_->broken()) watch_.reset();
    return changed;
}

}  // namespace reroder
