#include <chrono>

#include "app/AppDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/Workspace.h"

namespace reroder {

namespace {

constexpr double kFailureWindow = 4.0;

bool isGame(const std::optional<RunningApplication>& application) {
    if (!application || !application->localizedName) return false;
    const std::string& name = *application->localizedName;
    return name.find("java") != std::string::npos || name == "Minecraft";
}

}  // namespace

bool AppDelegate::isGameInFront() {
    return isGame(platform_.workspace.frontmostApplication());
}

void AppDelegate::statusCheck() {
    if (!isGameInFront()) {
        updateStatus(std::nullopt, "Minecraft not in focus", "mic.slash");
        if (session->isRunning()) session->stopRunning();
        return;
    }
    if (!session->isRunning()) {
        checkMicrophonePermission();
        // Audio flows from a start made here on: show it now, not a tick later, when the check runs
        // on a focus change. A start still waiting for access is shown by a later check.
        if (!session->isRunning()) return;
    } else if (!capturesChosenDevice()) {
        // A choice that could not be taken up (its device was not found) left the previous device
        // recording; it is tried again until it takes.
        checkMicrophonePermission();
    }
    const auto stamp = lastErrorSnapshot();
    if (stamp && *stamp > platform_.clock.now() - kFailureWindow) {
        updateStatus(std::nullopt, "RudidUror not running", "mic.slash");
    } else {
        updateStatus(std::nullopt, "Sending Audio to RudidUror...", "mic");
    }
}

void AppDelegate::scheduleStatusTimer() {
    platform_.mainLoop.scheduleRepeating(std::chrono::milliseconds(1000), [this] { statusCheck(); });
}

void AppDelegate::observeFrontmostApplication() {
    // Capture follows the focus at once where the desktop says so; the timer stays for all it does not say.
    platform_.notificationCenter.addObserver(kWorkspaceDidActivateApplication, [this] { statusCheck(); });
}

}  // namespace reroder
