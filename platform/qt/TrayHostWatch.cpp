#include "platform/qt/TrayHostWatch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace reroder {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

TrayHostWatch::TrayHostWatch(std::chrono::milliseconds timeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Without a session bus only the XEmbed tray is possible; nothing to wait for.
        ready_ = true;
        return;
    }
    QTimer::singleShot(timeout, this, [this] { becomeReady(); });
    serviceWatcher_ = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { askWhetherHostRegistered(); });
    bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(hostRegistered()));
    if (bus.interface()->isServiceRegistered(kWatcherService)) askWhetherHostRegistered();
}

TrayHostWatch::~TrayHostWatch() = default;

void TrayHostWatch::whenReady(std::function<void()> block) {
    if (ready_) {
        block();
        return;
    }
    waiting_.push_back(std::move(block));
}

void TrayHostWatch::hostRegistered() {
    becomeReady();
}

void TrayHostWatch::askWhetherHostRegistered() {
    if (ready_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
        const QDBusPendingReply<QDBusVariant> reply = *answer;
        answer->deleteLater();
        if (reply.isValid() && reply.value().variant().toBool()) becomeReady();
    });
}

void TrayHostWatch::becomeReady() {
    if (ready_) return;
    ready_ = true;
    serviceWatcher_->deleteLater();
    serviceWatcher_ = nullptr;
    // Blocks may add further blocks; take them out first.
    auto blocks = std::move(waiting_);
    waiting_.clear();
    for (auto& block : blocks) block();
}

}  // namespace reroder
