#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace reroder {

// A labelled queue with one thread of its own: tasks run one at a time, in submission order.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the tasks already submitted, then joins the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Any thread. Never waits for the task.
    void async(std::function<void()> task);
    // Any thread but the queue's own. Runs the task on the queue and waits for it.
    void sync(const std::function<void()>& task);
    // True when called from a task of this queue.
    bool isCurrent() const;

private:
    void loop();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace reroder
