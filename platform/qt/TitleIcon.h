#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace reroder {

// The font the button's emoji title is drawn with.
inline constexpr const char* kEmojiFontFamily = "Noto Color Emoji";
// The start title (U+1FAE1) as the emoji font draws it, for every desktop, with or without the font.
inline constexpr const char* kStartTitlePicture = ":/icons/saluting-face.png";

// Status-bar items carry no text, so the button's title becomes the icon: the bundled picture for the
// start title, else drawn with the emoji font when that font has every character, else drawn with the
// default font in the ink colour. A null pixmap for an empty title.
QPixmap renderTitleIcon(const QString& title, const QString& emojiFamily = QString::fromLatin1(kEmojiFontFamily),
                        int size = 64, const QColor& ink = Qt::black);

// The title's icon in the application palette's ink, drawn once and then handed out again (one icon
// object per title, as for symbols). A null icon for an empty title.
QIcon titleIcon(const QString& title);

}  // namespace reroder
