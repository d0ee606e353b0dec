/*
 * Keeps the PID of GNOME's focused window current from two sources, a property read and a change
 * signal, which pass through the same range check into one stored value. A new owner of the
 * shell's bus name clears that value before the property is read again. When the read fails for
 * another reason than an absent shell, a query for the shell's version picks the extension to name
 * in a hint, given once per object.
 */
#include "platform/wayland/GnomeShellFocus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <climits>

namespace reroder {
namespace {

const QString kPath = QStringLiteral("/org/reroder/Reroder/ShellFocus");
const QString kInterface = QStringLiteral("org.reroder.Reroder.ShellFocus");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The upper bound keeps the cast from changing the number: 4242 passes, while 0 and 2147483648
// both give std::nullopt.
std::optional<pid_t> pidFrom(qlonglong pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Returns before the reply is in; the caller connects to finished and frees the watcher there with
// deleteLater.
QDBusPendingCallWatcher* getProperty(QDBusConnection& bus, const QString& path, const QString& interface,
                                     const QString& name, QObject* parent) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(GnomeShellFocus::kService, path, kProperties, QStringLiteral("Get"));
    call << interface << name;
    return new QDBusPendingCallWatcher(bus.asyncCall(call), parent);
}

}  // namespace

const QString GnomeShellFocus::kService = QStringLiteral("org.gnome.Shell");
const QString GnomeShellFocus::kExtensionUuid = QStringLiteral("focus@reroder.org");
const QString GnomeShellFocus::kLegacyExtensionUuid = QStringLiteral("focus-legacy@reroder.org");

GnomeShellFocus::GnomeShellFocus(QDBusConnection bus) : bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Given a well-known name, Qt delivers only the signals its current owner sends.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("FocusChanged"), this, SLOT(focusChanged(int)));
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // The old shell's PID says nothing about its successor, so it is cleared first; an
                // empty owner leaves nobody to ask.
                report(std::nullopt);
                if (!owner.isEmpty()) ask();
            });
    // A shell already running causes no owner change, so the first read has to start here.
    ask();
}

void GnomeShellFocus::focusChanged(int pid) {
    report(pidFrom(pid));
}

void GnomeShellFocus::ask() {
    auto* pending = getProperty(bus_, kPath, kInterface, QStringLiteral("FocusedPid"), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isValid()) {
            report(pidFrom(reply.value().variant().toLongLong()));
            return;
        }
        // No shell on the bus (yet): nothing to tell; its arrival asks again.
        if (reply.error().type() == QDBusError::ServiceUnknown || toldMissing_) return;
        // Set before the version is asked for, so that another failed read in the meantime starts
        // no second hint.
        toldMissing_ = true;
        auto* version =
            getProperty(bus_, QStringLiteral("/org/gnome/Shell"), kService, QStringLiteral("ShellVersion"), this);
        connect(version, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* versionCall) {
            versionCall->deleteLater();
            const QDBusPendingReply<QDBusVariant> shellVersion = *versionCall;
            extensionMissing(shellVersion.isValid() ? shellVersion.value().variant().toString() : QString());
        });
    });
}

void GnomeShellFocus::extensionMissing(const QString& shellVersion) {
    // Only the part before the first dot counts: "44.3" gives 44 and the legacy UUID, "46.1" the
    // current one. An empty version, left by a failed query, converts to 0 and gets the current
    // one too.
    const bool legacy =
        shellVersion.section(u'.', 0, 0).toInt() == 43 || shellVersion.section(u'.', 0, 0).toInt() == 44;
    if (onExtensionMissing) {
        onExtensionMissing(
            QStringLiteral("A game drawing through Wayland itself is seen on GNOME only with Reroder's GNOME Shell "
                           "extension enabled: run \"gnome-extensions enable %1\" (log out and in again first if it "
                           "was installed during this session). Games under XWayland are seen without it.")
                .arg(legacy ? kLegacyExtensionUuid : kExtensionUuid));
    }
}

void GnomeShellFocus::report(std::optional<pid_t> pid) {
    if (pid == pid_) return;
    // Stored before onChange runs, so a callback that calls focusedPid() sees the new value.
    pid_ = pid;
    if (onChange) onChange();
}

}  // namespace reroder
