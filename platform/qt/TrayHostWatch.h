#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QDBusServiceWatcher;

namespace reroder {

// The kind of tray that shows the item. Unknown: neither kind can be watched for here (no session
// bus and no X11), so Qt is left to do what it can.
enum class TrayKind { StatusNotifier, XEmbed, Unknown };

// Tells when the tray icon may be made, and for which kind of tray. Qt 6.4 asks once per process, at
// its first tray call, whether a StatusNotifier host is registered, and keeps the answer: a tray icon
// made before any host is there stays XEmbed for good, however long after a StatusNotifier host comes.
// So nothing touches the tray until a host is there, for the life of the process: a StatusNotifier
// host is taken as soon as it registers; an XEmbed tray (the owner of _NET_SYSTEM_TRAY_Sn) once the
// first wait is over, so that a desktop that offers both, and starts them together, gets the richer
// one. When neither is there after the first wait, noHost runs, once.
class TrayHostWatch final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    TrayHostWatch(std::chrono::milliseconds firstWait, std::function<void()> noHost);
    ~TrayHostWatch() override;

    std::optional<TrayKind> kind() const { return kind_; }
    // Runs the block once the tray may be made: at once when it may already.
    void whenReady(std::function<void(TrayKind)> block);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private slots:
    void hostRegistered();

private:
    void askWhetherHostRegistered();
    void firstWaitOver();
    bool xembedTrayPresent() const;
    void becomeReady(TrayKind kind);

    QDBusServiceWatcher* serviceWatcher_ = nullptr;
    std::function<void()> noHost_;
    QTimer xembedSettle_;
    bool watchingX11_ = false;
    bool firstWaitOver_ = false;
    std::uint32_t managerAtom_ = 0;
    std::uint32_t selectionAtom_ = 0;
    std::optional<TrayKind> kind_;
    std::vector<std::function<void(TrayKind)>> waiting_;
};

}  // namespace reroder
