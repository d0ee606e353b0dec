/*
 * Tells the user that no tray was found, and how to get one on the desktop in use. The text goes
 * to standard output first; the notification follows unless the setting turns it off or there is
 * no session bus. The id that arrives with the server's reply links later signals to this
 * notification, whose buttons quit the program or store the setting that the next show() reads.
 */
#include "platform/qt/NoTrayNotice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>

#include "platform/StandardOutput.h"
#include "platform/qt/DesktopNotification.h"
#include "platform/qt/QtUserDefaults.h"

namespace reroder {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// These keys go out with the button labels in show() and come back in actionInvoked(), so both
// places must use the same ones.
const QString kQuit = QStringLiteral("quit");
const QString kNever = QStringLiteral("never");

}  // namespace

QString trayAdvice(const QString& desktops) {
    struct Way {
        const char* desktop;
        const char* advice;
    };
    // GNOME Shell has no tray of its own; the others have one that may be left off the panel.
    static constexpr Way kWays[] = {
        {"GNOME",
         "To see it on GNOME, install the AppIndicator extension (package gnome-shell-extension-appindicator) "
         "and turn it on in Extensions."},
        {"KDE", "To see it, add the System Tray widget to a panel."},
        {"XFCE", "To see it, add the Status Tray plugin to a panel."},
        {"LXQt", "To see it, add the Status Notifier plugin to a panel."},
        {"sway", "To see it, give the bar a tray (waybar's tray module, or swaybar's tray)."},
    };
    // The first listed desktop that has an entry decides: in "ubuntu:GNOME", "ubuntu" matches
    // nothing and "GNOME" gives its advice. Whole names are compared, so "GNOME-Classic" alone
    // would not match; it gets the general sentence, as does an empty list.
    for (const QString& desktop : desktops.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        for (const Way& way : kWays) {
            if (desktop.compare(QLatin1String(way.desktop), Qt::CaseInsensitive) == 0) {
                return QString::fromLatin1(way.advice);
            }
        }
    }
    return QStringLiteral("To see it, start a panel with a system tray (a StatusNotifier host or an XEmbed tray).");
}

NoTrayNotice::NoTrayNotice(QtUserDefaults& settings, QString desktops)
    : settings_(settings), desktops_(std::move(desktops)) {}

void NoTrayNotice::show() {
    const QString name = QGuiApplication::applicationDisplayName();
    const QString advice = trayAdvice(desktops_);
    // Only the exact text "false" turns the notification off, the same text that actionInvoked()
    // stores.
    const bool turnedOff = settings_.stringForKey(kSettingKey) == "false";
    // One arg() call fills both places in a single pass, so a "%2" inside the name would not be
    // replaced by the advice.
    QString line = QStringLiteral(
                       "No system tray found yet: %1 keeps running and shows its icon as soon as a tray "
                       "starts. %2")
                       .arg(name, advice);
    if (turnedOff) {
        line += QStringLiteral(" (No desktop notification about it: %1=false in %2.)")
                    .arg(QLatin1String(kSettingKey), settings_.filePath());
    }
    writeLine(line.toStdString());
    if (turnedOff) return;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Before the notification exists, so that no answer to it can come first.
    bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
    sendDesktopNotification(*this, QStringLiteral("%1 has no tray icon yet").arg(name),
                            QStringLiteral("No system tray was found. %1 keeps running and relays while the game "
                                           "is in front; its icon appears as soon as a tray starts. %2")
                                .arg(name, advice),
                            {kQuit, QStringLiteral("Quit %1").arg(name), kNever, QStringLiteral("Don't Show Again")},
                            [this](uint id) { shown_ = id; });
}

void NoTrayNotice::actionInvoked(uint id, const QString& action) {
    // Signals may concern other notifications. With 7 in shown_, an action for 9 is ignored; while
    // shown_ is empty, before the reply or after closing, no id matches.
    if (id != shown_) return;
    if (action == kNever) {
        // Affects later calls of show() only; the notification already on screen is not withdrawn.
        settings_.setObject("false", kSettingKey);
        writeLine(QStringLiteral("The notification that no tray was found is turned off for later starts (%1=false "
                                 "in %2)")
                      .arg(QLatin1String(kSettingKey), settings_.filePath())
                      .toStdString());
    } else if (action == kQuit) {
        writeLine("Quit chosen in the notification that no tray was found");
        // The loop's end runs the controller's shut-down.
        QCoreApplication::quit();
    }
}

void NoTrayNotice::notificationClosed(uint id, uint /*reason*/) {
    // Forgets the id, so that a later signal carrying the same number triggers nothing.
    if (id == shown_) shown_.reset();
}

}  // namespace reroder
