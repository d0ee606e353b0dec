/*
 * Checks the life of a QtMainLoop from launch to shut-down, with real threads, timers and signals.
 * Each test builds its own loop and delegate and passes both to runBounded, which blocks until the
 * run ends. Most scenarios sit in onLaunch, so they must end the loop themselves; the results are
 * read after the run, when nothing else touches the captured locals.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "platform/qt/QtMainLoop.h"
#include "tests/integration/qt/TestDelegate.h"

namespace reroder {
namespace {

using test::TestDelegate;

TEST(QtMainLoopTest, LaunchesOnceRunningAndTerminateRunsShutDownOnceThenReturnsZero) {
    QtMainLoop loop;
    TestDelegate delegate;
    bool ranInsideLoop = false;
    delegate.onLaunch = [&] {
        // Read during launch because the loop no longer has a delegate once the run is over.
        ranInsideLoop = loop.delegate() == &delegate && loop.isMainThread();
        loop.terminate();
        // The repeated request must not add a second "terminate" to the events.
        loop.terminate();
    };
    // Starts as true, so the test fails unless runBounded clears it.
    bool timedOut = true;
    EXPECT_EQ(test::runBounded(loop, delegate, &timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(ranInsideLoop);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"launch", "terminate"}));
    EXPECT_EQ(loop.delegate(), nullptr);
}

TEST(QtMainLoopTest, TasksFromEveryThreadRunOnTheMainThreadInSubmissionOrder) {
    QtMainLoop loop;
    TestDelegate delegate;
    constexpr int kThreads = 4;
    constexpr int kTasks = 500;
    std::map<int, std::vector<int>> ran;  // main thread only
    bool allOnMain = true;
    bool workersAreNotMain = true;
    delegate.onLaunch = [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                if (loop.isMainThread()) workersAreNotMain = false;
                for (int i = 0; i < kTasks; ++i) {
                    // t and i are copied because both change or go out of scope before the task
                    // runs.
                    loop.post([&, t, i] {
                        allOnMain = allOnMain && loop.isMainThread();
                        ran[t].push_back(i);
                    });
                }
            });
        }
        // Launch holds the main thread here, so the 4 * 500 tasks pile up until it returns. A post
        // that waited for its task would deadlock with this join.
        for (auto& worker : workers) worker.join();
        // Posted after every worker task, so it runs after them.
        loop.post([&] { loop.terminate(); });
    };
    bool timedOut = true;
    EXPECT_EQ(test::runBounded(loop, delegate, &timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(workersAreNotMain);
    ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads));
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i) expected[i] = i;
    // Order is checked per thread only; how the threads interleave is left open.
    for (const auto& [thread, order] : ran) EXPECT_EQ(order, expected) << "thread " << thread;
}

TEST(QtMainLoopTest, RepeatingTimerKeepsTickingOnTheMainThread) {
    QtMainLoop loop;
    TestDelegate delegate;
    int ticks = 0;
    bool onMain = true;
    delegate.onLaunch = [&] {
        loop.scheduleRepeating(std::chrono::milliseconds(10), [&] {
            onMain = onMain && loop.isMainThread();
            // A tick delivered after the fifth would raise the count to 6 and fail the check
            // below.
            if (++ticks == 5) loop.terminate();
        });
    };
    bool timedOut = true;
    test::runBounded(loop, delegate, &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(ticks, 5);
    EXPECT_TRUE(onMain);
}

// SIGINT and SIGTERM take the same road as Quit: shut-down runs and the status is 0.
TEST(QtMainLoopTest, TerminatingSignalsRunTheShutDown) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QtMainLoop loop;
        TestDelegate delegate;
        // Raised on the main thread while launch is still in progress.
        delegate.onLaunch = [&] { ::raise(signal); };
        bool timedOut = true;
        EXPECT_EQ(test::runBounded(loop, delegate, &timedOut), 0);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"launch", "terminate"}));
    }
}

// The default action of SIGTERM ends the process, so constructing the loop must already have
// changed how it is handled. Launch still comes before terminate.
TEST(QtMainLoopTest, ASignalBeforeTheLoopRunsEndsItRightAfterStartUp) {
    QtMainLoop loop;
    TestDelegate delegate;
    ::raise(SIGTERM);
    bool timedOut = true;
    EXPECT_EQ(test::runBounded(loop, delegate, &timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"launch", "terminate"}));
}

}  // namespace
}  // namespace reroder
