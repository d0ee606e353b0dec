#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtMenus.h"
#include "platform/qt/QtStatusBar.h"
#include "platform/qt/TitleIcon.h"

namespace reroder {
namespace {

bool hasOpaquePixel(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 128) return true;
        }
    }
    return false;
}

int colouredPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (qAlpha(c) > 128 && std::abs(qRed(c) - qBlue(c)) > 40) ++count;
        }
    }
    return count;
}

TEST(QtImageLibraryTest, EachKnownSymbolHasABundledPictureThatDraws) {
    const QtImageLibrary images;
    for (const char* name : {"mic", "mic.fill", "mic.slash", "mic.slash.fill", "checkmark", "info.circle.fill"}) {
        SCOPED_TRACE(name);
        const auto image = images.systemSymbol(name, std::string("Help"));
        ASSERT_TRUE(image);
        EXPECT_EQ(*image, (Image{name, "Help"}));
        const auto path = bundledSymbolPath(name);
        ASSERT_TRUE(path);
        ASSERT_TRUE(QFile::exists(*path)) << path->toStdString();
        EXPECT_TRUE(hasOpaquePixel(QIcon(*path).pixmap(24, 24).toImage()));
        EXPECT_FALSE(iconForImage(*image).isNull());
    }
}

// The pictures drawn at build time, tinted, are what drawing the SVG in the ink gives at each size.
TEST(QtImageLibraryTest, EachSizeIsTheSymbolDrawnInTheInk) {
    const QColor ink(0x1e, 0x6e, 0xc8);
    for (const char* name : {"mic", "mic.fill", "mic.slash", "mic.slash.fill", "checkmark", "info.circle.fill"}) {
        SCOPED_TRACE(name);
        QFile file(*bundledSymbolPath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray svg = file.readAll().replace("#808080", ink.name(QColor::HexRgb).toLatin1());
        QSvgRenderer renderer(svg);
        ASSERT_TRUE(renderer.isValid());
        const QIcon icon = bundledSymbolIcon(name, ink);
        QList<int> sizes;
        for (const QSize& size : icon.availableSizes()) sizes.append(size.width());
        EXPECT_EQ(sizes, (QList<int>{16, 22, 24, 32, 48, 64}));
        for (const int size : sizes) {
            QImage expected(size, size, QImage::Format_ARGB32_Premultiplied);
            expected.fill(Qt::transparent);
            QPainter painter(&expected);
            renderer.render(&painter);
            painter.end();
            const QImage shown = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(shown.size(), expected.size());
            int worst = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QRgb a = shown.pixel(x, y);
                    const QRgb b = expected.pixel(x, y);
                    worst = std::max({worst, std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                      std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                }
            }
            // Rounding of the premultiplied colour only.
            EXPECT_LE(worst, 2) << size << " px";
        }
    }
}

TEST(QtImageLibraryTest, UnknownNamesHaveNoImage) {
    const QtImageLibrary images;
    for (const char* name : {"", "Mic", "mic.slash.fill.circle", "microphone", "saluting-face"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(images.systemSymbol(name, std::nullopt), std::nullopt);
        EXPECT_EQ(bundledSymbolPath(name), std::nullopt);
        EXPECT_TRUE(iconForImage(Image{name, std::nullopt}).isNull());
    }
}

struct Panel {
    const char* name;
    QColor window;
    QColor text;
};

// Light and dark desktop palettes, and one whose own text colour is too faint (black or white stands in).
const Panel kPalettes[] = {
    {"light", QColor(0xf2, 0xf2, 0xf2), QColor(0x1e, 0x1e, 0x1e)},
    {"dark", QColor(0x2b, 0x2b, 0x2b), QColor(0xe6, 0xe6, 0xe6)},
    {"faint text on dark", QColor(0x30, 0x30, 0x30), QColor(0x60, 0x60, 0x60)},
};

void usePalette(const Panel& panel) {
    QPalette palette(panel.text, panel.window);
    palette.setColor(QPalette::WindowText, panel.text);
    palette.setColor(QPalette::Window, panel.window);
    QGuiApplication::setPalette(palette);
}

// The lowest contrast of the fully covered pixels of the picture, laid on the panel colour; and how
// many such pixels there are.
std::pair<double, int> inkContrast(const QImage& picture, const QColor& panel) {
    double lowest = 21;
    int inked = 0;
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (qAlpha(c) < 243) continue;
            const double a = qAlpha(c) / 255.0;
            const QColor shown(int(qRed(c) * a + panel.red() * (1 - a)), int(qGreen(c) * a + panel.green() * (1 - a)),
                               int(qBlue(c) * a + panel.blue() * (1 - a)));
            lowest = std::min(lowest, contrastRatio(shown, panel));
            ++inked;
        }
    }
    return {lowest, inked};
}

// The contrast ratio of two colours, from their relative luminance as the web's accessibility rules
// define it; every 8-bit level of each channel.
TEST(QtImageLibraryTest, ContrastFollowsTheRelativeLuminanceOfEveryChannelLevel) {
    auto linear = [](int level) {
        const double value = level / 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
    for (int level = 0; level < 256; ++level) {
        SCOPED_TRACE(level);
        const struct {
            QColor colour;
            double luminance;
        } cases[] = {
            {QColor(level, 0, 0), 0.2126 * linear(level)},
            {QColor(0, level, 0), 0.7152 * linear(level)},
            {QColor(0, 0, level), 0.0722 * linear(level)},
            {QColor(level, level, level), linear(level)},
        };
        for (const auto& [colour, luminance] : cases) {
            EXPECT_NEAR(contrastRatio(colour, Qt::black), (luminance + 0.05) / 0.05, 1e-9);
        }
    }
}

// Panels are light or dark, and the palette's text colour is what reads on them; a grey between
// reads on neither. Every bundled picture and a drawn title must reach 4.5:1 on both.
TEST(QtImageLibraryTest, FallbackPicturesFollowThePaletteAndReadOnLightAndDarkPanels) {
    const QPalette original = QGuiApplication::palette();
    for (const auto& panel : kPalettes) {
        SCOPED_TRACE(panel.name);
        usePalette(panel);
        for (const char* name : {"mic", "mic.fill", "mic.slash", "mic.slash.fill", "checkmark", "info.circle.fill"}) {
            SCOPED_TRACE(name);
            const QIcon icon = iconForImage(Image{name, std::nullopt});
            ASSERT_FALSE(icon.isNull());
            for (const int size : {22, 24, 48}) {
                const auto [contrast, inked] = inkContrast(icon.pixmap(size, size).toImage(), panel.window);
                EXPECT_GE(contrast, 4.5) << size << " px";
                EXPECT_GE(inked, size / 2) << size << " px";
            }
        }
        const QImage title =
            renderTitleIcon(QStringLiteral("R"), QStringLiteral("No Such Emoji Font"), 64, inkColour(QGuiApplication::palette()))
                .toImage();
        const auto [contrast, inked] = inkContrast(title, panel.window);
        EXPECT_GE(contrast, 4.5) << "drawn title";
        EXPECT_GE(inked, 20) << "drawn title";
    }
    QGuiApplication::setPalette(original);
}

// How a picture composited on a panel colour reads, pixel by pixel. A pixel is readable when its
// composited colour contrasts at least 4.5:1 with the panel. The symbol's own coverage (drawn from its
// SVG here) gives the silhouette: its shape is where it covers at least half a pixel; its solid pixels
// are those it covers fully (as above: a stroke thinner than a pixel reads fainter on any panel); its
// edge is the solid pixels next to one outside the shape.
struct Reading {
    int readablePixels = 0;
    int edgePixels = 0;
    int edgePixelsFarFromReadable = 0;     // no readable pixel within `width`
    int readablePixelsAwayFromSymbol = 0;  // nothing of the symbol within `width` + 1
};

Reading readingOnPanel(const QImage& picture, const QImage& symbol, const QColor& panel, int width) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const int size = image.width();
    const std::size_t count = std::size_t(size) * size;
    std::vector<bool> readable(count), solid(count), shape(count), touched(count);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::size_t i = std::size_t(y) * size + x;
            const QRgb c = image.pixel(x, y);
            const double a = qAlpha(c) / 255.0;
            auto over = [a](int top, int under) { return int(std::lround(top * a + under * (1 - a))); };
            const QColor shown(over(qRed(c), panel.red()), over(qGreen(c), panel.green()),
                               over(qBlue(c), panel.blue()));
            readable[i] = contrastRatio(shown, panel) >= 4.5;
            const int coverage = qAlpha(symbol.pixel(x, y));
            solid[i] = coverage >= 243;
            shape[i] = coverage >= 128;
            touched[i] = coverage > 0;
        }
    }
    // Within that many pixels across and along, diagonals included.
    auto anyWithin = [size](const std::vector<bool>& set, int x, int y, int distance) {
        for (int ny = std::max(0, y - distance); ny <= std::min(size - 1, y + distance); ++ny) {
            for (int nx = std::max(0, x - distance); nx <= std::min(size - 1, x + distance); ++nx) {
                if (set[std::size_t(ny) * size + nx]) return true;
            }
        }
        return false;
    };
    Reading reading;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const std::size_t i = std::size_t(y) * size + x;
            if (readable[i]) {
                ++reading.readablePixels;
                if (!anyWithin(touched, x, y, width + 1)) ++reading.readablePixelsAwayFromSymbol;
            }
            if (!solid[i]) continue;
            const bool edge = x == 0 || y == 0 || x == size - 1 || y == size - 1 || !shape[i - 1] || !shape[i + 1] ||
                              !shape[i - size] || !shape[i + size];
            if (!edge) continue;
            ++reading.edgePixels;
            if (!anyWithin(readable, x, y, width)) ++reading.edgePixelsFarFromReadable;
        }
    }
    return reading;
}

// No panel says its colour, and it may be themed unlike the palette (XFCE's dark panel on a light
// theme, and its menus as dark). Whatever the palette, the symbols of the tray and of a menu exported
// to the panel must keep their silhouette readable (4.5:1) on a light panel, a dark one and one of the
// palette's window colour, at every size they are drawn at: every pixel of the symbol's edge has a
// readable pixel within the outline's width (about 1 px up to 24 px, in proportion above), readable
// pixels are at least as many as the edge's (one readable pixel cannot stand for a stretch of edge),
// and they follow the symbol's shape rather than filling the picture.
TEST(QtImageLibraryTest, PanelSymbolsKeepTheirSilhouetteReadableOnLightAndDarkPanelsWhateverThePalette) {
    const QPalette original = QGuiApplication::palette();
    const QtMainLoop loop;
    QtMenuFactory factory(loop);
    for (const auto& theme : kPalettes) {
        SCOPED_TRACE(theme.name);
        usePalette(theme);
        const struct {
            const char* name;
            QColor colour;
        } panels[] = {
            {"light panel", QColor(0xf2, 0xf2, 0xf2)},
            {"dark panel", QColor(0x2b, 0x2b, 0x2b)},
            {"panel of the palette's window colour", theme.window},
        };
        // What the panel is given, through the tray item and an exported menu's item themselves; new
        // ones per palette, since they take an icon again only when the image changes.
        const auto item = std::make_shared<QtStatusItem>();
        item->showInTray(TrayKind::XEmbed);
        auto menu = factory.makeMenu("Reroder");
        auto entry = factory.makeItem("Entry", std::nullopt, "");
        menu->addItem(entry);
        dynamic_cast<QtMenu&>(*menu).setLabelStyle(MenuLabelStyle::DBusMenu);
        const struct {
            const char* name;
            bool inTray;
        } symbols[] = {{"mic", true},        {"mic.fill", true},         {"mic.slash", true}, {"mic.slash.fill", true},
                       {"checkmark", false}, {"info.circle.fill", false}};
        for (const auto& [name, inTray] : symbols) {
            SCOPED_TRACE(name);
            std::vector<std::pair<const char*, QIcon>> shown;
            entry->setImage(Image{name, std::nullopt});
            shown.emplace_back("exported menu", dynamic_cast<QtMenuItem&>(*entry).qaction().icon());
            if (inTray) {
                item->button()->setImage(Image{name, std::nullopt});
                QCoreApplication::processEvents();
                shown.emplace_back("tray", item->trayIcon()->icon());
            }
            QSvgRenderer renderer(*bundledSymbolPath(name));
            ASSERT_TRUE(renderer.isValid());
            for (const int size : {16, 22, 24, 32, 48, 64}) {
                SCOPED_TRACE(std::to_string(size) + " px");
                QImage symbol(size, size, QImage::Format_ARGB32_Premultiplied);
                symbol.fill(Qt::transparent);
                QPainter painter(&symbol);
                renderer.render(&painter);
                painter.end();
                const int width = int(std::ceil(std::max(1.0, size / 24.0)));
                for (const auto& [where, icon] : shown) {
                    SCOPED_TRACE(where);
                    ASSERT_FALSE(icon.isNull());
                    const QImage picture = icon.pixmap(size, size).toImage();
                    ASSERT_EQ(picture.size(), symbol.size());
                    for (const auto& panel : panels) {
                        SCOPED_TRACE(panel.name);
                        const Reading reading = readingOnPanel(picture, symbol, panel.colour, width);
                        ASSERT_GT(reading.edgePixels, 0);
                        EXPECT_EQ(reading.edgePixelsFarFromReadable, 0) << "of " << reading.edgePixels;
                        EXPECT_GE(reading.readablePixels, reading.edgePixels);
                        EXPECT_EQ(reading.readablePixelsAwayFromSymbol, 0) << "of " << reading.readablePixels;
                    }
                }
            }
        }
    }
    QGuiApplication::setPalette(original);
}

// The icon theme is "probe", whose only icon is our installed name of "mic", a red square; the theme,
// its search paths and the palette are put back afterwards.
class ProbeThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(themes_.isValid());
        const QString status = themes_.path() + QStringLiteral("/probe/scalable/status");
        ASSERT_TRUE(QDir().mkpath(status));
        QFile index(themes_.path() + QStringLiteral("/probe/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write(
            "[Icon Theme]\nName=probe\nDirectories=scalable/status\n\n"
            "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        index.close();
        QFile red(status + QStringLiteral("/reroder-mic-symbolic.svg"));
        ASSERT_TRUE(red.open(QIODevice::WriteOnly));
        red.write(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
            "<rect width=\"16\" height=\"16\" fill=\"#ff0000\"/></svg>");
        red.close();
        QIcon::setThemeSearchPaths({themes_.path()});
        QIcon::setThemeName(QStringLiteral("probe"));
    }
    void TearDown() override {
        QGuiApplication::setPalette(palette_);
        QIcon::setThemeName(themeName_);
        QIcon::setThemeSearchPaths(searchPaths_);
    }

private:
    QTemporaryDir themes_;
    const QStringList searchPaths_ = QIcon::themeSearchPaths();
    const QString themeName_ = QIcon::themeName();
    const QPalette palette_ = QGuiApplication::palette();
};

// A panel handed the icon's name draws the theme's icon itself; what Qt draws here stays our picture in
// the palette's ink, since the theme's icon, drawn as it is, may be dark on a dark panel.
TEST_F(ProbeThemeTest, AnIconTheThemeKnowsIsNamedAndStillDrawnInTheInk) {
    // An ink of its own, so no icon made by another test is handed out.
    QPalette palette(QColor(0x12, 0x34, 0x56), QColor(0xfa, 0xfa, 0xfa));
    palette.setColor(QPalette::WindowText, QColor(0x12, 0x34, 0x56));
    QGuiApplication::setPalette(palette);

    const QIcon mic = iconForImage(Image{"mic", std::nullopt});
    EXPECT_EQ(mic.name(), QStringLiteral("reroder-mic-symbolic"));
    const QImage drawn = mic.pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(drawn, bundledSymbolIcon("mic", QColor(0x12, 0x34, 0x56))
                         .pixmap(24, 24)
                         .toImage()
                         .convertToFormat(QImage::Format_ARGB32));
    EXPECT_TRUE(iconForImage(Image{"mic.fill", std::nullopt}).name().isEmpty());  // not in the theme
}

// LXQt's panel draws an installed icon it is sent by name in the file's own grey (its loader recolours
// only icons of a theme that follows the colour scheme, never hicolor's), so there the icon carries no
// name of ours and the panel draws our outlined pictures; other desktops' panels get the name.
TEST_F(ProbeThemeTest, OurInstalledNameIsSentToPanelsThatRecolourIt) {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    const struct {
        const char* desktop;
        int ink;  // one of each row's own, so that no icon made before is handed out
        bool named;
    } rows[] = {
        {"", 0x214365, true},
        {"XFCE", 0x224466, true},
        {"KDE", 0x234567, true},
        {"LXQt", 0x244668, false},
        {"lxqt", 0x254769, false},
        {"X-Custom:LXQt", 0x26486a, false},
    };
    for (const auto& row : rows) {
        qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        QPalette palette(QColor(row.ink), QColor(0xfa, 0xfa, 0xfa));
        palette.setColor(QPalette::WindowText, QColor(row.ink));
        QGuiApplication::setPalette(palette);
        for (const SymbolBackground background : {SymbolBackground::Panel, SymbolBackground::Palette}) {
            const QIcon mic = iconForImage(Image{"mic", std::nullopt}, background);
            EXPECT_EQ(mic.name().toStdString(), row.named ? "reroder-mic-symbolic" : "") << row.desktop;
            EXPECT_FALSE(mic.pixmap(24, 24).isNull()) << row.desktop;
        }
    }

    qputenv("XDG_CURRENT_DESKTOP", desktop);
}

// The start title is the bundled picture of the emoji font's glyph whether or not the font is there,
// so that drawing it never loads the font machinery.
TEST(TitleIconTest, TheStartTitleIsTheBundledPictureWithOrWithoutTheEmojiFont) {
    const QPixmap picture(QString::fromLatin1(kStartTitlePicture));
    ASSERT_FALSE(picture.isNull());
    const QImage expected = picture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
    EXPECT_GT(colouredPixels(expected), 500);
    for (const QString& family : {QString::fromLatin1(kEmojiFontFamily), QStringLiteral("No Such Emoji Font")}) {
        EXPECT_EQ(renderTitleIcon(QString::fromUtf8("\U0001FAE1"), family).toImage(), expected) << family.toStdString();
    }
}

TEST(TitleIconTest, OtherEmojiAreDrawnInColourWithTheEmojiFont) {
    const QImage icon = renderTitleIcon(QString::fromUtf8("\U0001F600")).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(64, 64));
    // The grinning face is yellow: many coloured pixels, which neither a blank nor a grey glyph gives.
    EXPECT_GT(colouredPixels(icon), 500);
}

TEST(TitleIconTest, OtherTitlesUseTheDefaultFontAndAnEmptyTitleHasNoIcon) {
    const QImage text = renderTitleIcon(QStringLiteral("R"), QStringLiteral("No Such Emoji Font")).toImage();
    ASSERT_FALSE(text.isNull());
    EXPECT_TRUE(hasOpaquePixel(text));
    EXPECT_TRUE(renderTitleIcon(QString()).isNull());
}

}  // namespace
}  // namespace reroder
