#include "platform/qt/TitleIcon.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "platform/qt/QtImageLibrary.h"

namespace reroder {
namespace {

const QString kStartTitle = QString::fromUtf8("\U0001FAE1");

bool fontHasEveryCharacter(const QFont& font, const QString& text) {
    const QFontMetrics metrics(font);
    for (const char32_t character : text.toUcs4()) {
        if (!metrics.inFontUcs4(character)) return false;
    }
    return true;
}

// Null when nothing visible came out (a colour font the rasteriser cannot draw leaves it blank).
QPixmap drawText(const QString& text, QFont font, int size, const QColor& ink) {
    font.setPixelSize(size * 3 / 4);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(image.rect(), Qt::AlignCenter, text);
    }
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 0) return QPixmap::fromImage(image);
        }
    }
    return {};
}

}  // namespace

QPixmap renderTitleIcon(const QString& title, const QString& emojiFamily, int size, const QColor& ink) {
    if (title.isEmpty()) return {};
    // The picture is the emoji font's own glyph, scaled to where the font would draw it. Taking it
    // first keeps the font machinery (fontconfig, FreeType, HarfBuzz, the font's pages: 2.6 MiB of
    // resident memory) out of a process that otherwise never draws text until its menu opens.
    if (title == kStartTitle) {
        const QPixmap picture(QString::fromLatin1(kStartTitlePicture));
        if (!picture.isNull()) return picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (QFontDatabase::hasFamily(emojiFamily)) {
        const QFont emoji(emojiFamily);
        if (fontHasEveryCharacter(emoji, title)) {
            if (QPixmap drawn = drawText(title, emoji, size, ink); !drawn.isNull()) return drawn;
        }
    }
    return drawText(title, QFont(), size, ink);
}

QIcon titleIcon(const QString& title) {
    if (title.isEmpty()) return {};
    const QColor ink = inkColour(QGuiApplication::palette());
    const QString key = QStringLiteral("title:") + ink.name(QColor::HexRgb) + QLatin1Char(' ') + title;
    QHash<QString, QIcon>& icons = iconCache();
    auto found = icons.constFind(key);
    if (found != icons.constEnd()) return *found;
    QIcon icon(renderTitleIcon(title, QString::fromLatin1(kEmojiFontFamily), 64, ink));
    icons.insert(key, icon);
    return icon;
}

}  // namespace reroder
