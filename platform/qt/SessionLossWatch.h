#pragma once

#include <QObject>
#include <functional>

namespace reroder {

// Tells when the desktop session Qt is connected to goes away. The X server: Qt's xcb plugin ends the
// process with exit(1) right after its warning about the broken connection, and the exit handlers
// that then run wait for Qt's D-Bus thread, which can crash under them; so the warning is taken as
// the sign, while Qt's own X connection reports the error. The session bus: its "Disconnected" signal.
// Make one on the main thread, after the QApplication; at most one at a time.
class SessionLossWatch final : public QObject {
    Q_OBJECT

public:
    // displayLost runs on the main thread just before Qt would end the process, so it must end the
    // process itself and never return. busLost runs on the main thread from the loop.
    SessionLossWatch(std::function<void()> displayLost, std::function<void()> busLost);
    // Puts back the message handler that was there before.
    ~SessionLossWatch() override;
    SessionLossWatch(const SessionLossWatch&) = delete;
    SessionLossWatch& operator=(const SessionLossWatch&) = delete;

private slots:
    void busDisconnected();

private:
    std::function<void()> busLost_;
    bool watchingBus_ = false;
};

}  // namespace reroder
