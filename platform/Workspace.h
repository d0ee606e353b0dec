#pragma once

#include <optional>
#include <string>

namespace reroder {

// Posted on the NotificationCenter, and so delivered on the main thread, when the application in front
// may have changed (another window activated, the window manager gone or back). Changes seen together
// give one posting; one may come when nothing changed in the end. A desktop that cannot tell posts
// nothing, so whoever needs the answer still asks now and then.
inline constexpr const char* kWorkspaceDidActivateApplication = "WorkspaceDidActivateApplication";

struct RunningApplication {
    // The name users know the application by; absent when none can be found.
    std::optional<std::string> localizedName;
};

// Called on the main thread only (the status check, More Info). Posts
// kWorkspaceDidActivateApplication itself, where the desktop can tell; the observers run on the main
// thread with no lock of the workspace held. A call waits at most for a few round trips to the
// display server or the compositor.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Main thread. The application in front, asked afresh each call; std::nullopt when there is none
    // (no window in front, no display). Cheap enough to call once a second.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Main thread. Hands the URL to the desktop's default handler; does not wait, reports nothing.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace reroder
