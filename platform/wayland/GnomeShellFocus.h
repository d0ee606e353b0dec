#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "platform/wayland/CompositorFocus.h"

namespace reroder {

// The focused window's owner on GNOME, told by Reroder's GNOME Shell extension: GNOME Shell itself
// tells ordinary clients nothing about windows (its Introspect interface refuses them). The extension
// exports, on the shell's own connection, the focused window's PID (property FocusedPid, 0 for none) and
// a FocusChanged signal with the new one. This source reads the property when the shell appears and
// follows the signal, taking it only from the current owner of org.gnome.Shell; a shell restart is
// read afresh.
//
// Main thread only; everything it waits for arrives on the Qt loop.
class GnomeShellFocus final : public QObject, public CompositorFocus {
    Q_OBJECT

public:
    static const QString kService;
    // The extension's UUIDs: GNOME Shell 45 and later load extensions as modules, 43 and 44 as scripts.
    static const QString kExtensionUuid;
    static const QString kLegacyExtensionUuid;

    explicit GnomeShellFocus(QDBusConnection bus);

    std::optional<pid_t> focusedPid() const override { return pid_; }

    // Called once per run when the shell answers but the extension does not; the text says what that
    // means and how to enable the extension.
    std::function<void(const QString& text)> onExtensionMissing;

private slots:
    void focusChanged(int pid);

private:
    void ask();
    void report(std::optional<pid_t> pid);
    void extensionMissing(const QString& shellVersion);

    QDBusConnection bus_;
    bool toldMissing_ = false;
    std::optional<pid_t> pid_;
};

}  // namespace reroder
