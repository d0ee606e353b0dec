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
    // The thread's name (at most 15 bytes) says whose it is in a debugger or top; by default the
    // label's tail.
    explicit SerialQueue(std::string label, std::string threadName = {});
    // Runs the tasks already submitted and waits for a task running in place on another thread, then
    // joins the thread.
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

    // The queue's state in one word, so that a task run in place claims and releases the queue with
    // one compare-and-swap each and takes no lock. Changed under mutex_ except for those two swaps.
    enum : unsigned { kBusy = 1, kQueued = 2, kStopping = 4 };

    bool claimIfIdle() {
        // Refused while anything is queued (it comes first) or the queue is being destroyed.
        unsigned idle = 0;
        return state_.compare_exchange_strong(idle, kBusy);
    }
    void release() {
        unsigned busy = kBusy;
        // Something came meanwhile: the queue's thread must be told, under the lock.
        if (!state_.compare_exchange_strong(busy, 0)) handOver();
    }
    void handOver();
    void loop();

    std::atomic<unsigned> state_{0};
    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace reroder
