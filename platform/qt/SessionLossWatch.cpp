/*
 * Turns two signs of a dying session into callbacks: a Qt log message that arrives while Qt's X
 * connection is in error, and a local D-Bus signal. The constructor sets up both hooks and the
 * destructor takes them down. The message hook works on file-level state, so a second watch would
 * overwrite the first one's.
 */
#include "platform/qt/SessionLossWatch.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QThread>
#include <utility>

namespace reroder {
namespace {

const QString kLocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString kLocalInterface = QStringLiteral("org.freedesktop.DBus.Local");
const QString kDisconnected = QStringLiteral("Disconnected");

// A message handler is a plain function: what it needs lives here, for the one watch there is.
xcb_connection_t* qtConnection = nullptr;
std::function<void()> displayLost;
QtMessageHandler previousHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Passed on first, so the message still comes out although displayLost does not return.
    if (previousHandler) previousHandler(type, context, message);
    // Qt's X code runs on the main thread; a message from another thread leaves the decision to it.
    if (qtConnection && displayLost && QThread::currentThread() == qApp->thread() &&
        xcb_connection_has_error(qtConnection) != 0) {
        displayLost();
    }
}

}  // namespace

SessionLossWatch::SessionLossWatch(std::function<void()> onDisplayLost, std::function<void()> onBusLost)
    : busLost_(std::move(onBusLost)) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
            qtConnection = x11->connection();
            displayLost = std::move(onDisplayLost);
            previousHandler = qInstallMessageHandler(onQtMessage);
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The D-Bus library makes this signal itself inside the process, so no sender name is given to
    // match.
    watchingBus_ = bus.isConnected() &&
                   bus.connect(QString(), kLocalPath, kLocalInterface, kDisconnected, this, SLOT(busDisconnected()));
}

SessionLossWatch::~SessionLossWatch() {
    if (watchingBus_) {
        QDBusConnection::sessionBus().disconnect(QString(), kLocalPath, kLocalInterface, kDisconnected, this,
                                                 SLOT(busDisconnected()));
    }
    // Null unless the constructor found Qt's X connection; without one no handler was installed,
    // so there is none to put back.
    if (!qtConnection) return;
    qInstallMessageHandler(previousHandler);
    qtConnection = nullptr;
    displayLost = nullptr;
    previousHandler = nullptr;
}

void SessionLossWatch::busDisconnected() {
    if (busLost_) busLost_();
}

}  // namespace reroder
