#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace reroder {

class MainLoop;

// Named notifications delivered on the main thread. Observers stay for the life of the process.
class NotificationCenter {
public:
    explicit NotificationCenter(MainLoop& mainLoop);
    // Any thread. The block runs on the main thread once per posting of that name.
    void addObserver(const std::string& name, std::function<void()> block);
    // Any thread. Never waits for the main thread.
    void post(const std::string& name);

private:
    struct Observer {
        std::string name;
        std::function<void()> block;
    };
    MainLoop& mainLoop_;
    std::mutex mutex_;
    std::vector<Observer> observers_;
};

}  // namespace reroder
