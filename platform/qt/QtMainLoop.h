#pragma once

#include <memory>

#include "platform/MainLoop.h"

class QObject;
class QSocketNotifier;

namespace reroder {

class PostedTasks;

// The Qt event loop as the application's main loop. Construct it on the thread that made the
// QApplication, after the QApplication. From construction on, SIGINT and SIGTERM end the loop through
// terminate(), so the delegate's shut-down runs and run() returns 0.
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(std::function<void()> task) override;
    void scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
    bool isMainThread() const override;
    int run(ApplicationDelegate& delegate) override;
    void terminate() override { terminate(0); }
    // Main thread. As terminate(), and run() returns status.
    void terminate(int status);

    // Main thread. The delegate of the running loop, which menu actions go to; null outside run().
    ApplicationDelegate* delegate() const { return delegate_; }

private:
    void launch();
    void readSignals();

    // Owns the timers; lives on the main thread, as do the posted tasks' queue.
    std::unique_ptr<QObject> context_;
    std::unique_ptr<PostedTasks> tasks_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    ApplicationDelegate* delegate_ = nullptr;
    bool launched_ = false;
    bool terminateRequested_ = false;
    bool terminated_ = false;
    int status_ = 0;
};

}  // namespace reroder
