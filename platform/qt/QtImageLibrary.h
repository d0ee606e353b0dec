#pragma once

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QPalette>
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

// The colour symbols and drawn titles are painted in: the palette's text colour when it reads well on
// the palette's window colour (at least 4.5:1), else black or white, whichever reads better there.
QColor inkColour(const QPalette& palette);

// What a symbol is drawn on. A menu widget Qt draws has the palette's window colour, which the ink
// reads on. The tray icon and a menu exported to a StatusNotifier panel are drawn on the panel's
// colours, which may be unlike the palette (a dark panel on a light theme) and which no panel tells:
// there the symbol keeps an outline in black or white, whichever stands out from the ink (see
// outlineColour), so that the ink reads on panels like the palette's window and the outline on others.
enum class SymbolBackground { Palette, Panel };

// Black or white, whichever contrasts more with the ink.
QColor outlineColour(const QColor& ink);

// The bundled picture of a symbol painted in that colour, outlined for a panel; a null icon for an
// unknown symbol.
QIcon bundledSymbolIcon(const std::string& symbolName, const QColor& ink,
                        SymbolBackground background = SymbolBackground::Palette);

// The name a symbol's picture is installed under in the hicolor theme ("mic.slash" is
// "reroder-mic-slash-symbolic"), so a panel can find it by name.
QString installedSymbolName(const std::string& symbolName);

// The icon for a symbol image: the bundled picture in the application palette's ink (outlined for a
// panel), named after the matching symbolic icon of the desktop's theme when the theme has one, else
// after our installed picture when that is found (in the hicolor theme of an installed Reroder, or of
// a build tree named in XDG_DATA_DIRS) and the desktop's panels recolour it (not LXQt's), so that a
// panel that is sent the name draws it in its own style.
// One icon object per symbol, background and ink, kept for the life of the process: a panel re-reads the icon
// on every change, and Qt keeps its renders with the icon object, so a new object per presentation
// would be drawn again and its renders would pile up. A null icon for an unknown symbol.
QIcon iconForImage(const Image& image, SymbolBackground background = SymbolBackground::Palette);

// The icons made so far, by symbol or title and ink; emptied when the application ends. Main thread.
QHash<QString, QIcon>& iconCache();

// Drops the icons nothing but the cache holds any more, such as a menu's pictures for its own colours
// once the menu is exported to a panel. Main thread.
void forgetUnusedIcons();

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace reroder
