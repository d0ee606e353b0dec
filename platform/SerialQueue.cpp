#include "platform/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace reroder {

SerialQueue::SerialQueue(std::string label, std::string threadName)
    : label_(std::move(label)), thread_([this] { loop(); }) {
    if (threadName.empty()) threadName = label_;
    // Thread names are limited to 15 bytes; the tail of the label is the part that differs.
    const std::string name = threadName.size() > 15 ? threadName.substr(threadName.size() - 15) : threadName;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        state_.fetch_or(kStopping);
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // A busy queue hands over to its thread when the running task ends; waking the thread now
        // would only let it find the queue still busy.
        wake = (state_.fetch_or(kQueued) & kBusy) == 0;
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
    // Released under the lock: the queue's thread cannot see the queue free (and, when it is being
    // destroyed, end) before this task has let go of it.
    std::lock_guard lock(mutex_);
    state_.fetch_and(~kBusy);
    wake_.notify_one();
}

void SerialQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            const unsigned state = state_.load();
            return (state & kBusy) == 0 && (!tasks_.empty() || (state & kStopping) != 0);
        });
        if (tasks_.empty()) return;
        // Nothing can claim the queue in place while a task is queued.
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        state_.fetch_or(kBusy);
        if (tasks_.empty()) state_.fetch_and(~kQueued);
        lock.unlock();
        {
            const Running running(*this);
            task();
        }
        // What the task holds goes before another task can start.
        task = nullptr;
        lock.lock();
        state_.fetch_and(~kBusy);
    }
}

}  // namespace reroder
