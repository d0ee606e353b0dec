#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace reroder {

// Sends a desktop notification (org.freedesktop.Notifications) from the application, naming its
// desktop entry. A server the bus only starts on demand is started. actions (key, label, key,
// label, ...) are offered only where the server takes actions. shown gets the notification's id.
// Main thread; never waits; nothing happens without a server. The answers go to context's thread
// and die with it.
void sendDesktopNotification(QObject& context, const QString& summary, const QString& body,
                             const QStringList& actions = {}, std::function<void(uint)> shown = {});

}  // namespace reroder
