#include "platform/NotificationCenter.h"

#include "platform/MainLoop.h"

namespace reroder {

NotificationCenter::NotificationCenter(MainLoop& mainLoop) : mainLoop_(mainLoop) {}

void NotificationCenter::addObserver(const std::string& name, std::function<void()> block) {
    std::lock_guard lock(mutex_);
    observers_.push_back({name, std::move(block)});
}

void NotificationCenter::post(const std::string& name) {
    // Observers are read on the main thread, so one added after the posting still sees it only if
    // it was added before the task runs; that matches a delivery queue.
    mainLoop_.post([this, name] {
        std::vector<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex_);
            for (const auto& observer : observers_) {
                if (observer.name == name) blocks.push_back(observer.block);
            }
        }
        for (auto& block : blocks) block();
    });
}

}  // namespace reroder
