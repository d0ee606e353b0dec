#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/qt/QtMainLoop.h"

namespace reroder::test {

// Records what the loop calls; onLaunch runs the test body inside the running loop.
class TestDelegate final : public ApplicationDelegate {
public:
    std::function<void()> onLaunch;
    std::function<void(std::string_view, MenuItem&)> onAction;
    std::set<std::string, std::less<>> responds;
    std::vector<std::string> events;

    void applicationDidFinishLaunching() override {
        events.push_back("launch");
        if (onLaunch) onLaunch();
    }
    void applicationWillTerminate() override { events.push_back("terminate"); }
    bool applicationSupportsSecureRestorableState() override { return true; }
    bool respondsToAction(std::string_view action) const override { return responds.count(action) > 0; }
    void performAction(std::string_view action, MenuItem& sender) override {
        events.push_back("perform " + std::string(action));
        if (onAction) onAction(action, sender);
    }
};

// Runs the loop, ending it after 10 s should the test never do; timedOut tells.
inline int runBounded(QtMainLoop& loop, ApplicationDelegate& delegate, bool* timedOut = nullptr) {
    bool expired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        expired = true;
        loop.terminate();
    });
    watchdog.start(10000);
    const int status = loop.run(delegate);
    if (timedOut) *timedOut = expired;
    return status;
}

// Counts the events of the given types that reach the objects it is installed on.
class EventCounter final : public QObject {
public:
    EventCounter(int& count, std::set<QEvent::Type> types) : count_(count), types_(std::move(types)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (types_.count(event->type())) ++count_;
        return QObject::eventFilter(watched, event);
    }

private:
    int& count_;
    std::set<QEvent::Type> types_;
};

}  // namespace reroder::test
