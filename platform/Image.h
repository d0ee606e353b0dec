#pragma once

#include <optional>
#include <string>

namespace reroder {

// A symbol image by name, as menus and the status-bar button show it.
struct Image {
    std::string symbolName;
    std::optional<std::string> accessibilityDescription;
    bool operator==(const Image&) const = default;
};

class ImageLibrary {
public:
    virtual ~ImageLibrary() = default;
    // Any thread. The symbol image of that name; std::nullopt when no symbol has that name.
    virtual std::optional<Image> systemSymbol(const std::string& name,
                                              const std::optional<std::string>& accessibilityDescription) const = 0;
};

}  // namespace reroder
