#include "platform/qt/QtImageLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <array>
#include <cmath>
#include <string_view>

namespace reroder {
namespace {

struct Symbol {
    std::string_view name;
    const char* themeName;  // Adwaita's symbolic icon for the same meaning
};

constexpr std::array<Symbol, 6> kSymbols{{
    {"mic", "microphone-sensitivity-low-symbolic"},
    {"mic.fill", "microphone-sensitivity-high-symbolic"},
    {"mic.slash", "microphone-sensitivity-muted-symbolic"},
    {"mic.slash.fill", "microphone-disabled-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"info.circle.fill", "dialog-information-symbolic"},
}};

const Symbol* findSymbol(std::string_view name) {
    for (const auto& symbol : kSymbols) {
        if (symbol.name == name) return &symbol;
    }
    return nullptr;
}

// The sRGB decoding of one channel value from 0 to 1.
double linearChannel(double value) {
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double relativeLuminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * linearChannel(rgb.red() / 255.0) + 0.7152 * linearChannel(rgb.green() / 255.0) +
           0.0722 * linearChannel(rgb.blue() / 255.0);
}

// Our pictures under a name the desktop's icon theme knows. Panels that are handed the name (Qt's
// StatusNotifier and dbusmenu export send it instead of pixels) look it up and draw it in their own
// style, recoloured where they recolour symbolic icons; whatever Qt draws here (an XEmbed tray, the
// menu widget) shows our pictures in the palette's ink (outlined for a panel), which the theme's
// icon, drawn as it is, may not be (a dark symbol on a dark panel).
class NamedPictures final : public QIconEngine {
public:
    NamedPictures(QIcon pictures, QString name) : pictures_(std::move(pictures)), name_(std::move(name)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        pictures_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pictures_.pixmap(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pictures_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("reroder-named-pictures"); }
    QIconEngine* clone() const override { return new NamedPictures(pictures_, name_); }

private:
    QIcon pictures_;
    QString name_;
};

// Whether a panel of this desktop recolours our installed icons when sent their name. LXQt's icon
// loader (libqtxdg) recolours an SVG only when it comes from a theme that follows the colour scheme,
// which hicolor, where ours are installed, never does: an LXQt panel would draw them in the files' own
// grey (3.35:1 on its default light panel), so it gets our outlined pictures instead.
bool panelsRecolourInstalledIcons() {
    const QByteArray desktops = qgetenv("XDG_CURRENT_DESKTOP");
    for (const QByteArray& desktop : desktops.split(':')) {
        if (desktop.compare("LXQt", Qt::CaseInsensitive) == 0) return false;
    }
    return true;
}

}  // namespace

QHash<QString, QIcon>& iconCache() {
    static QHash<QString, QIcon> icons;
    // Icons hold pixmaps, which must go while the application object still exists.
    [[maybe_unused]] static const bool clearedAtExit = [] {
        qAddPostRoutine([] { iconCache().clear(); });
        return true;
    }();
    return icons;
}

void forgetUnusedIcons() {
    iconCache().removeIf([](const QHash<QString, QIcon>::iterator& entry) { return entry.value().isDetached(); });
}

std::optional<Image> QtImageLibrary::systemSymbol(const std::string& name,
                                                  const std::optional<std::string>& accessibilityDescription) const {
    if (!findSymbol(name)) return std::nullopt;
    return Image{name, accessibilityDescription};
}

std::optional<QString> bundledSymbolPath(const std::string& symbolName) {
    if (!findSymbol(symbolName)) return std::nullopt;
    return QStringLiteral(":/icons/%1.svg").arg(QString::fromStdString(symbolName));
}

QString installedSymbolName(const std::string& symbolName) {
    return QStringLiteral("reroder-%1-symbolic")
        .arg(QString::fromStdString(symbolName).replace(QLatin1Char('.'), QLatin1Char('-')));
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor inkColour(const QPalette& palette) {
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    if (contrastRatio(text, window) >= 4.5) return text;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, window) >= contrastRatio(white, window) ? black : white;
}

QColor outlineColour(const QColor& ink) {
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, ink) >= contrastRatio(white, ink) ? black : white;
}

QIcon bundledSymbolIcon(const std::string& symbolName, const QColor& ink, SymbolBackground background) {
    if (!findSymbol(symbolName)) return {};
    // The symbol drawn at every icon size when the program was built (NAME-SIZE.png): its coverage in
    // the red channel, with its outline in the alpha (see render/SymbolPictures.cpp). Matched by
    // prefix: a name filter would compile a regular expression.
    const QDir pictures(QStringLiteral(":/symbols"));
    const QString prefix = QString::fromStdString(symbolName) + QLatin1Char('-');
    const QRgb colour = ink.rgb();
    const QRgb outline = outlineColour(ink).rgb();
    QIcon icon;
    for (const QString& file : pictures.entryList(QDir::Files)) {
        if (!file.startsWith(prefix)) continue;
        QImage image = QImage(pictures.filePath(file)).convertToFormat(QImage::Format_ARGB32);
        if (background == SymbolBackground::Palette) {
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    line[x] = qRgba(qRed(colour), qGreen(colour), qBlue(colour), qRed(line[x]));
                }
            }
        } else {
            // The symbol in the ink over the outline: premultiplied, ink * own + outline * (both - own).
            image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
            auto mix = [](int inked, int outlined, int own, int both) {
                return (inked * own + outlined * (both - own) + 127) / 255;
            };
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    const int own = qRed(line[x]);
                    const int both = qAlpha(line[x]);
                    line[x] = qRgba(mix(qRed(colour), qRed(outline), own, both),
                                    mix(qGreen(colour), qGreen(outline), own, both),
                                    mix(qBlue(colour), qBlue(outline), own, both), both);
                }
            }
        }
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return icon;
}

QIcon iconForImage(const Image& image, SymbolBackground background) {
    const Symbol* symbol = findSymbol(image.symbolName);
    if (!symbol) return {};
    // Main thread only, as every tray and menu change. Keyed by ink too, so a palette change takes
    // effect with the next presentation.
    QHash<QString, QIcon>& icons = iconCache();
    const QColor ink = inkColour(QGuiApplication::palette());
    const QString key = QString::fromLatin1(symbol->name.data(), qsizetype(symbol->name.size())) +
                        (background == SymbolBackground::Panel ? QStringLiteral(" panel ") : QStringLiteral(" ")) +
                        ink.name(QColor::HexRgb);
    auto found = icons.constFind(key);
    if (found != icons.constEnd()) return *found;
    QIcon pictures = bundledSymbolIcon(image.symbolName, ink, background);
    QIcon icon = pictures;
    const QString installed = panelsRecolourInstalledIcons() ? installedSymbolName(image.symbolName) : QString();
    for (const QString& name : {QString::fromLatin1(symbol->themeName), installed}) {
        if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
            icon = QIcon(new NamedPictures(std::move(pictures), name));  // the icon owns its engine
            break;
        }
    }
    icons.insert(key, icon);
    return icon;
}

}  // namespace reroder
