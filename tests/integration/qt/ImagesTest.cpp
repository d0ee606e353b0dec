#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "platform/qt/QtImageLibrary.h"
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

TEST(QtImageLibraryTest, UnknownNamesHaveNoImage) {
    const QtImageLibrary images;
    for (const char* name : {"", "Mic", "mic.slash.fill.circle", "microphone", "saluting-face"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(images.systemSymbol(name, std::nullopt), std::nullopt);
        EXPECT_EQ(bundledSymbolPath(name), std::nullopt);
        EXPECT_TRUE(iconForImage(Image{name, std::nullopt}).isNull());
    }
}

TEST(TitleIconTest, TheStartEmojiIsDrawnInColourWithTheEmojiFont) {
    const QImage icon = renderTitleIcon(QString::fromUtf8("\U0001FAE1")).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(64, 64));
    // The saluting face is yellow: many coloured pixels, which neither a blank nor a grey glyph gives.
    EXPECT_GT(colouredPixels(icon), 500);
}

TEST(TitleIconTest, WithoutTheEmojiFontTheBundledPictureStandsIn) {
    const QPixmap picture(QString::fromLatin1(kStartTitlePicture));
    ASSERT_FALSE(picture.isNull());
    const QImage expected = picture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
    const QImage icon =
        renderTitleIcon(QString::fromUtf8("\U0001FAE1"), QStringLiteral("No Such Emoji Font")).toImage();
    EXPECT_EQ(icon, expected);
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
