#pragma once

#include <string>

namespace reroder {

// Hands URLs to the desktop's default handler (xdg-open on a plain X11 desktop).
class QtUrlOpener {
public:
    // Main thread. Does not wait and reports nothing.
    void openURL(const std::string& url);
};

}  // namespace reroder
