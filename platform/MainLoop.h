#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace reroder {

class MenuItem;

// What the application object calls on its delegate. All calls arrive on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Once, when the loop has started.
    virtual void applicationDidFinishLaunching() = 0;
    // Once, before the loop ends (Quit, SIGINT, SIGTERM).
    virtual void applicationWillTerminate() = 0;
    virtual bool applicationSupportsSecureRestorableState() = 0;
    // Menu items carry an action name and no target: the loop sends it here.
    virtual bool respondsToAction(std::string_view action) const = 0;
    virtual void performAction(std::string_view action, MenuItem& sender) = 0;
};

// The main thread's event loop. Tasks, timer ticks and menu actions run on it one at a time.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Any thread. Runs the task later on the main thread; tasks run in submission order.
    // Never waits for the main thread.
    virtual void post(std::function<void()> task) = 0;
    // Main thread. Calls tick on the main thread every interval, the first time one interval from
    // now, until the process ends.
    virtual void scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
    // Any thread. True on the thread that runs the loop.
    virtual bool isMainThread() const = 0;
    // Main thread. Calls delegate.applicationDidFinishLaunching once the loop runs and returns the
    // process's exit status once terminate() has run the delegate's shut-down.
    virtual int run(ApplicationDelegate& delegate) = 0;
    // Main thread. Calls the delegate's applicationWillTerminate, then ends run().
    virtual void terminate() = 0;
};

}  // namespace reroder
