#pragma once

#include <QIcon>
#include <QString>

#include "platform/Image.h"

namespace reroder {

// The symbol images the application uses, each bundled as an SVG resource.
class QtImageLibrary final : public ImageLibrary {
public:
    std::optional<Image> systemSymbol(const std::string& name,
                                      const std::optional<std::string>& accessibilityDescription) const override;
};

// The resource path of a symbol's bundled picture; std::nullopt for an unknown symbol.
std::optional<QString> bundledSymbolPath(const std::string& symbolName);

// The icon for a symbol image: the desktop theme's matching symbolic icon when the theme has one (so
// the panel draws it in its own style), else the bundled picture. A null icon for an unknown symbol.
QIcon iconForImage(const Image& image);

}  // namespace reroder
