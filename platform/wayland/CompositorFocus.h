#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace reroder {

// What a Wayland compositor says about the window that has the keyboard focus, for the workspace's
// frontmost application when the X server names no active window (a native Wayland window in front).
// Each compositor tells it its own way (sway's IPC, a KWin script, a GNOME Shell extension); one
// implementation per way, chosen at run time by what the session offers.
//
// Main thread only: made, asked and destroyed there; it reads its socket or bus on the Qt loop.
class CompositorFocus {
public:
    virtual ~CompositorFocus() = default;

    // The PID of the process that owns the focused window, as the compositor last reported it;
    // std::nullopt when no window has focus, the compositor gave no PID, or the source is not
    // connected (yet, or any more). Never blocks.
    virtual std::optional<pid_t> focusedPid() const = 0;

    // Called on the main thread after focusedPid() may have changed (a focus change, a lost or
    // regained connection). May be called when nothing changed in the end.
    std::function<void()> onChange;
};

}  // namespace reroder
