/*
 * Sends notifications as asynchronous calls on the session bus. Without actions a single Notify
 * call goes out; with actions the server is first asked for its capabilities, and Notify follows
 * from that answer. Both calls go through one helper, which ties the pending answer to the context
 * object.
 */
#include "platform/qt/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QVariantMap>

namespace reroder {
namespace {

// Serves as both the bus name and the interface of the calls.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Runs then with the reply once the call is answered.
template <class Reply>
void whenAnswered(QObject& context, const QDBusMessage& call, std::function<void(const Reply&)> then) {
    // The context is parent of the watcher and receiver of the signal, so destroying it drops the
    // answer, and a callback may use the context by reference.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), &context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context,
                     [then = std::move(then)](QDBusPendingCallWatcher* answered) {
                         // Deferred, because the watcher is still emitting the signal that runs
                         // this lambda.
                         answered->deleteLater();
                         then(Reply(*answered));
                     });
}

void notify(QObject& context, const QString& summary, const QString& body, const QStringList& actions,
            std::function<void(uint)> shown) {
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The argument types make up the call's signature: 0u must stay unsigned (it replaces no
    // earlier notification) and -1 signed (the server chooses how long to show it).
    call << QGuiApplication::applicationDisplayName() << 0u << QGuiApplication::desktopFileName() << summary << body
         << actions << hints << -1;
    whenAnswered<QDBusPendingReply<uint>>(context, call, [shown = std::move(shown)](const auto& id) {
        // After an error there is no id, so the caller hears nothing.
        if (!id.isError() && shown) shown(id.value());
    });
}

}  // namespace

void sendDesktopNotification(QObject& context, const QString& summary, const QString& body, const QStringList& actions,
                             std::function<void(uint)> shown) {
    if (!QDBusConnection::sessionBus().isConnected()) return;
    // Not looked up first: the bus starts a server that is only activatable, and answers at once
    // when there is none.
    if (actions.isEmpty()) {
        notify(context, summary, body, actions, std::move(shown));
        return;
    }
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
    whenAnswered<QDBusPendingReply<QStringList>>(
        context, ask, [&context, summary, body, actions, shown = std::move(shown)](const auto& capabilities) {
            if (capabilities.isError()) return;
            // A server without this capability still gets the text, with an empty action list.
            const bool takesActions = capabilities.value().contains(QStringLiteral("actions"));
            notify(context, summary, body, takesActions ? actions : QStringList(), shown);
        });
}

}  // namespace reroder
