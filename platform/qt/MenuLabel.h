#pragma once

#include <QString>
#include <string>

namespace reroder {

// How a menu's labels reach the user. Qt's QMenu reads "&" as a mnemonic marker. Qt's dbusmenu export
// (StatusNotifier panels) turns the first "&" into the protocol's "_" marker and passes "_" through
// unescaped, so a literal "_" must be doubled and a literal "&" needs a mnemonic placed first.
enum class MenuLabelStyle { Widget, DBusMenu };

// At most this many characters of a title are shown; longer ones end in "…" (the title itself, and so
// the choice it stands for, stay whole).
inline constexpr int kMaxMenuLabelLength = 100;

// What the user is shown for a title: control characters and line or paragraph separators become
// U+FFFD (one line, and a visible sign that something was there); a long title is cut.
QString displayedMenuTitle(const std::string& title);

// The QAction text that shows the title as displayedMenuTitle() in that style.
QString menuLabel(const std::string& title, MenuLabelStyle style);

}  // namespace reroder
