#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"

namespace reroder::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Runs a task on the queue, as the backends do: in place when the queue is idle, else queued.
template <class F>
void submit(SerialQueue& queue, F task) {
    if (!queue.runHereIfIdle(task)) queue.async(task);
}

// Keeps the queue's thread inside one task until release().
class Blocker {
public:
    explicit Blocker(SerialQueue& queue) {
        std::promise<void> entered;
        queue.async([&entered, gate = gate_.get_future().share()] {
            entered.set_value();
            gate.wait_for(kDeadline);
        });
        entered.get_future().wait();
    }
    void release() { gate_.set_value(); }

private:
    std::promise<void> gate_;
};

// Records the order tasks ran in and whether two ever overlapped.
struct RunLog {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    void run(int id) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(mutex);
            order.push_back(id);
        }
        std::this_thread::yield();  // widens the window in which an overlap would show
        inside.fetch_sub(1);
    }
};

TEST(SerialQueue, AnIdleQueueRunsTheTaskOnTheCallersThreadAsOneOfItsOwn) {
    SerialQueue queue("idle");
    std::thread::id ranOn;
    bool current = false;
    EXPECT_TRUE(queue.runHereIfIdle([&] {
        ranOn = std::this_thread::get_id();
        current = queue.isCurrent();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, ABusyQueueRefusesAtOnceAndRunsWhatCameMeanwhileInOrderOneAtATime) {
    SerialQueue queue("busy");
    RunLog log;
    Blocker blocker(queue);

    // Several threads submit while the queue's thread is held: nothing runs in place, nobody waits.
    std::mutex submitting;
    int next = 0;
    std::atomic<int> ranInPlace{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::lock_guard lock(submitting);  // makes the submission order well defined
                const int id = next++;
                if (queue.runHereIfIdle([&] { ++ranInPlace; })) continue;
                queue.async([&log, id] { log.run(id); });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ranInPlace, 0);
    {
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.order.empty());
    }
    blocker.release();

    // Once it drains, submissions race the queue's thread: some run in place, some are queued
    // behind others; either way the order holds.
    threads.clear();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard lock(submitting);
                const int id = next++;
                submit(queue, [&log, id] { log.run(id); });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A task queued on an idle queue but not picked up yet still comes first.
    for (int i = 0; i < 100; ++i) {
        const int first = next++;
        const int second = next++;
        queue.async([&log, first] { log.run(first); });
        submit(queue, [&log, second] { log.run(second); });
    }
    queue.sync([] {});

    std::vector<int> expected(static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(log.order, expected);
    EXPECT_FALSE(log.overlapped);
}

TEST(SerialQueue, CurrentQueueHoldsInsideEveryKindOfTaskAndNesting) {
    SerialQueue outer("outer");
    SerialQueue inner("inner");
    struct Seen {
        bool outer = false;
        bool inner = false;
        bool operator==(const Seen&) const = default;
    };
    auto look = [&] { return Seen{outer.isCurrent(), inner.isCurrent()}; };

    Seen onOuterThread, nestedOnOuterThread, afterNested, inPlaceNested;
    std::atomic<bool> otherThreadSawOuter{true};
    std::promise<void> done;
    outer.async([&] {
        onOuterThread = look();
        EXPECT_TRUE(inner.runHereIfIdle([&] { nestedOnOuterThread = look(); }));
        afterNested = look();
        std::thread([&] { otherThreadSawOuter = outer.isCurrent(); }).join();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    // The queue's thread still finishes that task after done is set; once it has, the queue is idle.
    bool ranInPlace = false;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!ranInPlace && std::chrono::steady_clock::now() < until) {
        ranInPlace = outer.runHereIfIdle([&] { EXPECT_TRUE(inner.runHereIfIdle([&] { inPlaceNested = look(); })); });
    }
    EXPECT_TRUE(ranInPlace);

    EXPECT_EQ(onOuterThread, (Seen{true, false}));
    EXPECT_EQ(nestedOnOuterThread, (Seen{true, true}));
    EXPECT_EQ(afterNested, (Seen{true, false}));
    EXPECT_EQ(inPlaceNested, (Seen{true, true}));
    EXPECT_FALSE(otherThreadSawOuter);
    EXPECT_EQ(look(), (Seen{false, false}));
}

TEST(SerialQueue, ATaskThatSubmitsToItsOwnQueueNeitherDeadlocksNorReorders) {
    SerialQueue queue("self");
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    auto task = [&](const std::string& name) {
        note(name + " begins");
        // Within its own task the queue is busy: the nested task is queued behind it.
        submit(queue, [&, name] {
            note(name + "'s follow-up");
            EXPECT_TRUE(queue.isCurrent());
        });
        note(name + " ends");
    };
    // Once in place (idle queue), once on the queue's thread.
    EXPECT_TRUE(queue.runHereIfIdle([&] { task("in place"); }));
    queue.sync([] {});
    queue.async([&] { task("queued"); });
    queue.sync([] {});
    queue.sync([] {});  // the follow-up was queued behind the first wait

    EXPECT_EQ(order, (std::vector<std::string>{"in place begins", "in place ends", "in place's follow-up",
                                               "queued begins", "queued ends", "queued's follow-up"}));
}

// Whether the thread sleeps in the kernel (in a futex: a join, a lock, a wait), as /proc tells.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto afterName = line.rfind(')');
    return afterName != std::string::npos && line.size() > afterName + 2 && line[afterName + 2] == 'S';
}

// The capture thread may be inside a task run in place at the moment the queue's owner goes.
TEST(SerialQueue, DestroyingItWaitsForATaskRunningInPlaceOnAnotherThreadThenEnds) {
    auto* queue = new SerialQueue("destroyed");
    std::promise<void> entered, leave;
    std::thread inPlace([&, gate = leave.get_future()] {
        EXPECT_TRUE(queue->runHereIfIdle([&] {
            entered.set_value();
            gate.wait();
        }));
    });
    entered.get_future().wait();
    // Detached, so that a destructor that never returns fails the test instead of hanging it.
    auto destroyed = std::make_shared<std::promise<void>>();
    auto ended = destroyed->get_future();
    std::atomic<pid_t> destroyer{0};
    std::thread([queue, destroyed, &destroyer] {
        destroyer = static_cast<pid_t>(::syscall(SYS_gettid));
        delete queue;
        destroyed->set_value();
    }).detach();
    // The task in place ends only once the destructor waits for the queue's thread.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while ((destroyer == 0 || !sleeping(destroyer)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    leave.set_value();
    inPlace.join();
    ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready) << "the destructor hangs";
}

}  // namespace
}  // namespace reroder::test
