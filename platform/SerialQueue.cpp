#include "platform/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace reroder {

// The innermost task running on this thread; through it, every task it runs inside.
thread_local const SerialQueue::Running* SerialQueue::innermost_ = nullptr;

SerialQueue::Running::Running(const SerialQueue& queue) : queue(&queue), outer(innermost_) {
    innermost_ = this;
}

SerialQueue::Running::~Running() {
    innermost_ = outer;
}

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
        // A busy queue hands over to its thread when the running task ends; waking the thread now
        // would only let it find the queue still busy.
        wake = !busy_;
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

bool SerialQueue::claimIfIdle() {
    std::lock_guard lock(mutex_);
    // A queued task comes first, even when the queue's thread has not picked it up yet.
    if (busy_ || !tasks_.empty()) return false;
    busy_ = true;
    return true;
}

void SerialQueue::release() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        wake = !tasks_.empty() || stopping_;
    }
    if (wake) wake_.notify_one();
}

void SerialQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !busy_ && (!tasks_.empty() || stopping_); });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        lock.unlock();
        {
            const Running running(*this);
            task();
        }
        // What the task holds goes before another task can start.
        task = nullptr;
        lock.lock();
        busy_ = false;
    }
}

}  // namespace reroder
