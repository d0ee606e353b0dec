#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace reroder {

class QtUserDefaults;

// What to do on this desktop to get a tray that shows the item, as one sentence; desktops is
// XDG_CURRENT_DESKTOP (a colon-separated list, e.g. "ubuntu:GNOME").
QString trayAdvice(const QString& desktops);

// Says that no tray shows the item: a line on standard output and a desktop notification
// (org.freedesktop.Notifications, also when the bus would only start it on demand) with the way to
// get a tray. Where the server offers actions, the notification offers two: quit, and never show
// the notification again, kept as the setting showNoTrayNotice=false (the line is still written and
// says so). Main thread; never waits for the bus.
class NoTrayNotice final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kSettingKey = "showNoTrayNotice";

    NoTrayNotice(QtUserDefaults& settings, QString desktops);
    void show();

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    QtUserDefaults& settings_;
    const QString desktops_;
    std::optional<uint> shown_;
};

}  // namespace reroder
