#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <vector>

class QDBusServiceWatcher;

namespace reroder {

// Tells when a tray icon may be made. Qt picks the D-Bus tray or the XEmbed one once per process, at
// the first tray call, by asking the StatusNotifierWatcher whether a host is registered; desktops
// often start their tray host after autostarted applications. So: ready once the watcher reports a
// host, or after the timeout (a desktop with an XEmbed tray only, or none at all).
class TrayHostWatch final : public QObject {
    Q_OBJECT

public:
    explicit TrayHostWatch(std::chrono::milliseconds timeout);
    ~TrayHostWatch() override;

    bool isReady() const { return ready_; }
    // Runs the block once the tray may be made: at once when it may already.
    void whenReady(std::function<void()> block);

private slots:
    void hostRegistered();

private:
    void askWhetherHostRegistered();
    void becomeReady();

    QDBusServiceWatcher* serviceWatcher_ = nullptr;
    bool ready_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace reroder
