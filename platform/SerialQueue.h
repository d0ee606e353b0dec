#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace reroder {

// A labelled queue with one thread of its own: tasks run one at a time, in submission order.
//
// A task may also run on the thread that submits it, when the queue is idle and nothing waits in
// it (runHereIfIdle). Such a task still holds the queue: no other task of the queue runs
// before it ends, and isCurrent() is true inside it.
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
    // Any thread. When the queue is idle and nothing is queued, runs the task here and now and
    // returns true; otherwise returns false at once without running it (the caller may then queue
    // it with async). Never waits for another task; allocates nothing.
    template <class F>
    bool runHereIfIdle(F&& task) {
        if (!claimIfIdle()) return false;
        const Release release(*this);
        const Running running(*this);
        std::forward<F>(task)();
        return true;
    }
    // Any thread but one running a task of this queue. Runs the task on the queue's own thread and
    // waits for it.
    void sync(const std::function<void()>& task);
    // True inside a task of this queue, on whichever thread it runs, also while that task runs a
    // task of another queue in place.
    bool isCurrent() const;

private:
    // Marks this queue as current on the calling thread for its lifetime.
    struct Running {
        explicit Running(const SerialQueue& queue) : queue(&queue), outer(innermost_) { innermost_ = this; }
        ~Running() { innermost_ = outer; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        const SerialQueue* queue;
        const Running* outer;
    };
    // Ends a task run in place; the queue's thread takes over what came in meanwhile.
    struct Release {
        explicit Release(SerialQueue& queue) : queue(queue) {}
        ~Release() { queue.release(); }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        SerialQueue& queue;
    };

    // The innermost task running on this thread; through it, every task it runs inside.
    static inline thread_local const Running* innermost_ = nullptr;

    // The claim and the release of a task run in place are inline: the capture and the link pass
    // through them on every read and datagram.
    bool claimIfIdle() {
        // A queued task comes first, even when the queue's thread has not picked it up yet.
        if (queued_.load()) return false;
        bool idle = false;
        if (!busy_.compare_exchange_strong(idle, true)) return false;
        // A task queued while the claim was made came first after all.
        if (queued_.load()) {
            release();
            return false;
        }
        return true;
    }
    void release() {
        busy_.store(false);
        if (queued_.load()) handOver();
    }
    void handOver();
    void loop();

    // First, so that they share a cache line with whatever the owner keeps just before the queue.
    // A task of this queue runs, on its thread or in place. Taken by compare-and-swap, so that a
    // task run in place takes no lock; tasks_ and stopping_ stay under mutex_.
    std::atomic<bool> busy_{false};
    // Whether tasks_ holds any, written under mutex_ and read without it.
    std::atomic<bool> queued_{false};
    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace reroder
