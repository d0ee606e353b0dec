#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Workspace.h"
#include "platform/posix/ProcessNameFile.h"

class QSocketNotifier;

namespace reroder {

class CompositorFocus;
class NotificationCenter;
class QtUrlOpener;
class X11ActivationWatch;
class X11FrontmostApplication;

// The workspace of a real desktop: the frontmost application from X11 (an X session, or XWayland),
// and on a Wayland session, whenever the X server names no window in front (a native Wayland window
// has the focus), from the compositor's focus report, when there is one. Either way the name is the
// owning process's (/proc/PID/comm), never a title or an application id. The X11 watch's socket is
// read on the Qt loop; whatever one read finds, and each change the compositor reports, is one
// did-activate-application notification. URLs go to Qt.
//
// Main thread only. Keeps references to everything it is given; compositor may be nullptr.
class DesktopWorkspace final : public Workspace {
public:
    DesktopWorkspace(X11FrontmostApplication& frontmost, X11ActivationWatch& activations,
                     std::unique_ptr<CompositorFocus> compositor, QtUrlOpener& urls,
                     NotificationCenter& notificationCenter);
    ~DesktopWorkspace() override;
    DesktopWorkspace(const DesktopWorkspace&) = delete;
    DesktopWorkspace& operator=(const DesktopWorkspace&) = delete;

    std::optional<RunningApplication> frontmostApplication() override;
    void openURL(const std::string& url) override;

private:
    void readActivations();

    X11FrontmostApplication& frontmost_;
    X11ActivationWatch& activations_;
    std::unique_ptr<CompositorFocus> compositor_;
    QtUrlOpener& urls_;
    NotificationCenter& notificationCenter_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The compositor's focused process, kept open while it stays in front.
    std::optional<ProcessNameFile> focusedProcess_;
};

}  // namespace reroder
