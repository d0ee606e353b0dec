/*
 * Has QDesktopServices open the URL, parsed strictly so malformed text is not corrected.
 */
#include "platform/qt/QtUrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace reroder {

void QtUrlOpener::openURL(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace reroder
