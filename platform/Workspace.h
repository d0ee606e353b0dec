#pragma once

#include <optional>
#include <string>

namespace reroder {

struct RunningApplication {
    // The name users know the application by; absent when none can be found.
    std::optional<std::string> localizedName;
};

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
