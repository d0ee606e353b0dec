/*
 * Links a second start to the instance already running. The second start calls Activate on the bus
 * name and path derived from the application's identifier; in the running instance the adaptor
 * passes that call to InstanceAnswer, which sends a notification with the current state. Both
 * sides derive the path with the same function, so they agree on it without exchanging anything.
 */
#include "platform/qt/InstanceAnswer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <memory>

#include "platform/StandardOutput.h"
#include "platform/qt/DesktopNotification.h"

namespace reroder {
namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");

// The object path the desktop's convention derives from the identifier: org.reroder.Reroder gives
// /org/reroder/Reroder.
QString pathFor(const QString& name) {
    QString path = QLatin1Char('/') + name;
    // Object paths allow no hyphen, so org.my-app.Tool becomes /org/my_app/Tool.
    path.replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

}  // namespace

InstanceAnswer::InstanceAnswer(const std::string& applicationID, std::function<QString()> describe)
    : name_(QString::fromStdString(applicationID)), path_(pathFor(name_)), describe_(std::move(describe)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    new ApplicationAdaptor(*this);  // a child of this object
    // The object goes first: whoever finds the name then also finds the object behind it. If that
    // fails, the name is not requested.
    if (!bus.registerObject(path_, this) || !bus.registerService(name_)) {
        // The lock still keeps a second instance from running; it only cannot be answered.
        writeLine("Cannot take the name " + applicationID + " on the session bus: " +
                  bus.lastError().message().toStdString() + "; a second start is refused without an answer");
        bus.unregisterObject(path_);
        return;
    }
    // Set only when both registrations succeeded, so the destructor gives back nothing that was
    // not taken.
    registered_ = true;
}

InstanceAnswer::~InstanceAnswer() {
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(name_);
    bus.unregisterObject(path_);
}

void InstanceAnswer::answer() {
    const QString name = QCoreApplication::applicationName();
    // The state is described anew for each request. Sending does not wait, so the bus caller gets
    // its reply without waiting for the notification server.
    sendDesktopNotification(*this, QStringLiteral("%1 is already running").arg(name), describe_());
}

void ApplicationAdaptor::Activate(const QVariantMap& /*platformData*/) {
    answer_.answer();
}

void ApplicationAdaptor::Open(const QStringList& /*uris*/, const QVariantMap& /*platformData*/) {
    answer_.answer();
}

void ApplicationAdaptor::ActivateAction(const QString& /*action*/, const QVariantList& /*parameter*/,
                                        const QVariantMap& /*platformData*/) {
    answer_.answer();
}

bool askRunningInstanceToAnswer(const std::string& applicationID) {
    std::unique_ptr<QCoreApplication> core;
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps references to these, so they must outlive it.
        static int argc = 1;
        static char program[] = "reroder";
        static char* argv[] = {program, nullptr};
        core = std::make_unique<QCoreApplication>(argc, argv);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    const QString name = QString::fromStdString(applicationID);
    QDBusMessage call = QDBusMessage::createMethodCall(name, pathFor(name), kInterface, QStringLiteral("Activate"));
    // Never start anything: only an instance that runs answers.
    call.setAutoStartService(false);
    call << QVariantMap();
    // True means the call was answered, not that a notification appeared. An error, such as nobody
    // owning the name, or a timeout after 1000 ms gives false.
    return bus.call(call, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace reroder
