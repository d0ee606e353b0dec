#include "platform/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace reroder {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { loop(); }) {
    // Thread names are limited to 15 bytes; the tail of the label is the part that differs.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        queued_.store(true);
        // A busy queue hands over to its thread when the running task ends; waking the thread now
        // would only let it find the queue still busy. (Sequentially consistent with claimIfIdle:
        // either this sees the claim, or the claim sees this task.)
        wake = !busy_.load();
    }
    if (wake) wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const {
    for (const Running* running = innermost_; running; running = running->outer) {
        if (running->queue == this) return true;
    }
    return false;
}

void SerialQueue::handOver() {
    // The queue's thread may be between its check and its wait: passing the lock lets it get to
    // the wait first, so this wake-up is not lost.
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
}

void SerialQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !busy_.load() && (!tasks_.empty() || stopping_); });
        if (tasks_.empty()) return;
        // A task run in place may have claimed the queue since the check; its release wakes us.
        bool idle = false;
        if (!busy_.compare_exchange_strong(idle, true)) continue;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(!tasks_.empty());
        lock.unlock();
        {
            const Running running(*this);
            task();
        }
        // What the task holds goes before another task can start.
        task = nullptr;
        lock.lock();
        busy_.store(false);
    }
}

}  // namespace reroder
