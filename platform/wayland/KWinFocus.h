#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "platform/wayland/CompositorFocus.h"

class QDBusServiceWatcher;

namespace reroder {

// The focused window's owner on KDE Plasma, told by a KWin script. KWin answers no D-Bus question about
// the active window, but it runs scripts handed to it over D-Bus (org.kde.KWin /Scripting loadScript), and
// a script may call out over the session bus. Ours reports the active window's PID at once and on every
// activation to an object this source registers on its own connection; calls from anyone but the
// current owner of org.kde.KWin are refused, so no other client can pose as the compositor.
//
// The script is written from the program's resources into a private folder (mode 0700, under
// XDG_RUNTIME_DIR), so it is found from a build tree and an install alike, and loaded under a name of
// this process's own. It is loaded as soon as KWin is on the bus and again whenever KWin comes back (a
// restart or a crash); it is unloaded when the source is destroyed. Until the first report, and while
// KWin is away, focusedPid() is std::nullopt.
//
// Main thread only; everything it waits for arrives on the Qt loop.
class KWinFocus final : public QObject, public CompositorFocus {
    Q_OBJECT

public:
    static const QString kService;

    explicit KWinFocus(QDBusConnection bus);
    ~KWinFocus() override;

    std::optional<pid_t> focusedPid() const override { return pid_; }

private:
    class Receiver;

    void ownerChanged(const QString& owner);
    void load();
    void run(int scriptId, bool kwin6Path);
    void report(std::optional<pid_t> pid);
    void unload();

    QDBusConnection bus_;
    QString pluginName_;
    QString scriptPath_;
    QTemporaryDir folder_;
    std::unique_ptr<Receiver> receiver_;
    QDBusServiceWatcher* watcher_ = nullptr;
    QString kwinOwner_;
    bool loaded_ = false;
    int loadAttempts_ = 0;
    std::optional<pid_t> pid_;
};

}  // namespace reroder
