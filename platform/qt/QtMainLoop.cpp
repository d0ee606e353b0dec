#include "platform/qt/QtMainLoop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <array>
#include <deque>
#include <mutex>

#include "platform/StandardOutput.h"

namespace reroder {
namespace {

// A signal handler may only write to a pipe; the loop reads the other end like any other event.
std::array<int, 2> signalPipe{-1, -1};
constexpr std::array<int, 2> kTerminatingSignals{SIGINT, SIGTERM};

void onTerminatingSignal(int signal) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void setSignalHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kTerminatingSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

// The posted tasks wait in a queue of our own, and each queued call runs the oldest one. Qt orders its
// hand-off between threads with futexes that ThreadSanitizer cannot see; this way the hand-off it
// checks is a std::mutex of ours, and the tasks still run one per queued call, in posting order.
class PostedTasks final : public QObject {
    Q_OBJECT
public:
    void push(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        QMetaObject::invokeMethod(this, "runOldest", Qt::QueuedConnection);
    }

    Q_INVOKABLE void runOldest() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()), tasks_(std::make_unique<PostedTasks>()) {
    if (signalPipe[0] >= 0) {
        writeLine("A second main loop was made; signals stay with the first");
        return;
    }
    if (::pipe2(signalPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        writeLine("Cannot watch SIGINT and SIGTERM: no pipe");
        signalPipe = {-1, -1};
        return;
    }
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { readSignals(); });
    setSignalHandler(onTerminatingSignal);
}

QtMainLoop::~QtMainLoop() {
    if (!signalNotifier_) return;
    setSignalHandler(SIG_DFL);
    signalNotifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe = {-1, -1};
}

void QtMainLoop::post(std::function<void()> task) {
    tasks_->push(std::move(task));
}

void QtMainLoop::scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) {
    auto* timer = new QTimer(context_.get());
    QObject::connect(timer, &QTimer::timeout, context_.get(), std::move(tick));
#ifdef RERODER_TEST_HOOKS
    // Test builds only: an end-to-end test can hold the timers back, so that what it sees happen can
    // only have come from something else (a desktop notification).
    bool delayed = false;
    const int delayMs = qEnvironmentVariableIntValue("RERODER_TEST_TIMER_START_DELAY_MS", &delayed);
    if (delayed && delayMs > 0) {
        QTimer::singleShot(delayMs, timer, [timer, interval] { timer->start(interval); });
        return;
    }
#endif
    timer->start(interval);
}

bool QtMainLoop::isMainThread() const {
    return QThread::currentThread() == context_->thread();
}

int QtMainLoop::run(ApplicationDelegate& delegate) {
    delegate_ = &delegate;
    post([this] { launch(); });
    // Should the loop end some other way (the session ends it), the shut-down still runs.
    const auto connection =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context_.get(), [this] {
            if (terminated_) return;
            terminated_ = true;
            delegate_->applicationWillTerminate();
        });
    const int status = QCoreApplication::exec();
    QObject::disconnect(connection);
    delegate_ = nullptr;
    return status;
}

void QtMainLoop::launch() {
    launched_ = true;
    delegate_->applicationDidFinishLaunching();
    if (terminateRequested_) terminate(status_);
}

void QtMainLoop::terminate(int status) {
    if (terminated_) return;
    status_ = status;
    // A signal can arrive before start-up ran; shut-down then follows start-up.
    if (!launched_) {
        terminateRequested_ = true;
        return;
    }
    terminated_ = true;
    delegate_->applicationWillTerminate();
    QCoreApplication::exit(status);
}

void QtMainLoop::readSignals() {
    std::array<char, 16> bytes{};
    while (::read(signalPipe[0], bytes.data(), bytes.size()) > 0) {
    }
    terminate();
}

}  // namespace reroder

#include "QtMainLoop.moc"
