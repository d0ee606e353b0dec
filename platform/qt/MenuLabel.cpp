#include "platform/qt/MenuLabel.h"

#include <QList>

namespace reroder {

QString displayedMenuTitle(const std::string& title) {
    QList<uint> characters = QString::fromStdString(title).toUcs4();
    for (uint& character : characters) {
        const QChar::Category category = QChar::category(char32_t(character));
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            character = 0xFFFD;
        }
    }
    if (characters.size() > kMaxMenuLabelLength) {
        characters.resize(kMaxMenuLabelLength - 1);
        characters.append(0x2026);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), characters.size());
}

QString menuLabel(const std::string& title, MenuLabelStyle style) {
    QString label = displayedMenuTitle(title);
    if (style == MenuLabelStyle::Widget) return label.replace(QLatin1Char('&'), QStringLiteral("&&"));
    label.replace(QLatin1Char('_'), QStringLiteral("__"));
    // The export rewrites the first "&" (unless it is the last character) into "_". A leading "&"
    // becomes that marker, on the first character, and every later "&" goes out as it is.
    if (label.contains(QLatin1Char('&'))) label.prepend(QLatin1Char('&'));
    return label;
}

}  // namespace reroder
