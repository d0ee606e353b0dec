#include "platform/desktop/CompositorChoice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QString>

#include "platform/StandardOutput.h"
#include "platform/qt/DesktopNotification.h"
#include "platform/wayland/GnomeShellFocus.h"
#include "platform/wayland/KWinFocus.h"
#include "platform/wayland/SwayFocus.h"

namespace reroder {

std::unique_ptr<CompositorFocus> chooseCompositorFocus(const std::function<std::string(const char*)>& environment) {
    if (environment("WAYLAND_DISPLAY").empty()) return nullptr;
    if (const auto sway = environment("SWAYSOCK"); !sway.empty()) return std::make_unique<SwayFocus>(sway);
    // KWin and GNOME Shell are known by their names on the session bus, or, for one that has not yet
    // taken it (or is restarting), by the desktop the session names.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QStringList desktops = QString::fromStdString(environment("XDG_CURRENT_DESKTOP")).split(u':');
    const auto offered = [&](const QString& service, const char* desktop) {
        return desktops.contains(QLatin1String(desktop)) ||
               (bus.isConnected() && bus.interface()->isServiceRegistered(service));
    };
    if (bus.isConnected() && offered(KWinFocus::kService, "KDE")) return std::make_unique<KWinFocus>(bus);
    if (bus.isConnected() && offered(GnomeShellFocus::kService, "GNOME")) {
        auto gnome = std::make_unique<GnomeShellFocus>(bus);
        // Without a tray (GNOME has none of its own) the notification is what the user sees.
        gnome->onExtensionMissing = [](const QString& text) {
            writeLine(text.toStdString());
            sendDesktopNotification(*QCoreApplication::instance(), QStringLiteral("Reroder"), text);
        };
        return gnome;
    }
    writeLine("This Wayland compositor tells Reroder nothing about its windows: only XWayland windows are seen");
    return nullptr;
}

}  // namespace reroder
