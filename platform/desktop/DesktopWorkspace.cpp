/*
 * Answers which application is in front by asking the X11 side first and the compositor second,
 * and turns news from either into the same notification. The X11 watch is driven by a socket
 * notifier on the Qt loop, the compositor by its callback; neither passes a name along, so a
 * receiver has to call frontmostApplication for the answer.
 */
#include "platform/desktop/DesktopWorkspace.h"

#include <QSocketNotifier>

#include "platform/NotificationCenter.h"
#include "platform/qt/QtUrlOpener.h"
#include "platform/wayland/CompositorFocus.h"
#include "platform/x11/X11ActivationWatch.h"
#include "platform/x11/X11FrontmostApplication.h"

namespace reroder {

DesktopWorkspace::DesktopWorkspace(X11FrontmostApplication& frontmost, X11ActivationWatch& activations,
                                   std::unique_ptr<CompositorFocus> compositor, QtUrlOpener& urls,
                                   NotificationCenter& notificationCenter)
    : frontmost_(frontmost),
      activations_(activations),
      compositor_(std::move(compositor)),
      urls_(urls),
      notificationCenter_(notificationCenter) {
    // Without a descriptor notifier_ stays null; readActivations, which dereferences it, is only
    // called by that notifier.
    if (const auto fd = activations_.fileDescriptor()) {
        notifier_ = std::make_unique<QSocketNotifier>(*fd, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readActivations(); });
    }
    if (compositor_) {
        compositor_->onChange = [this] { notificationCenter_.post(kWorkspaceDidActivateApplication); };
    }
}

DesktopWorkspace::~DesktopWorkspace() = default;

std::optional<RunningApplication> DesktopWorkspace::frontmostApplication() {
    // An XWayland window in front is the X server's to name, as on an X session.
    if (auto x11 = frontmost_.frontmostApplication(); x11 || !compositor_) return x11;
    const auto pid = compositor_->focusedPid();
    if (!pid) {
        focusedProcess_.reset();
        return std::nullopt;
    }
    // Reopened only when the pid differs: with pid 41 focused on two calls in a row, the second
    // reads through the object the first one made.
    if (!focusedProcess_ || focusedProcess_->pid() != *pid) focusedProcess_.emplace(*pid);
    return RunningApplication{focusedProcess_->read()};
}

void DesktopWorkspace::openURL(const std::string& url) {
    urls_.openURL(url);
}

void DesktopWorkspace::readActivations() {
    if (activations_.readEvents()) notificationCenter_.post(kWorkspaceDidActivateApplication);
    // A lost display leaves nothing to watch; the status timer still asks once a second.
    if (!activations_.fileDescriptor()) notifier_->setEnabled(false);
}

}  // namespace reroder
