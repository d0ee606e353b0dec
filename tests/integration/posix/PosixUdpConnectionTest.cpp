/*
 * Exercises PosixUdpConnection over real loopback sockets and compares what it reports with what
 * arrives. A test builds a Fixture, starts the link on its SerialQueue and sends numbered
 * payloads; a Recorder collects states and completions on the queue's side while a
 * LoopbackReceiver collects the datagrams. The test thread polls both through waitUntil, since
 * results and datagrams arrive independently of each other. Several tests hold the queue with a
 * task waiting on a promise, so that sends pile up behind it in a known situation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackReceiver.h"
#include "platform/SerialQueue.h"
#include "platform/posix/PosixUdpConnection.h"
#include "tests/support/ChildProcess.h"

namespace reroder {
namespace {

using namespace std::chrono_literals;
using test::LoopbackReceiver;
using test::waitUntil;
using ::testing::ElementsAre;

// Limit for polling and for the tasks that hold the queue. Waits end as soon as their condition is
// met, so a generous value costs time only when something fails.
constexpr auto kDeadline = 5s;

// What the link reported, in order, and whether every report came on the start queue.
class Recorder {
public:
    // Only the reference is kept, so the queue must outlive the recorder.
    explicit Recorder(SerialQueue& queue) : queue_(queue) {}

    // The handler captures this, so the recorder must still exist whenever the link calls it. A
    // call off the queue is counted here and judged later on the test thread.
    std::function<void(const ConnectionState&)> stateHandler() {
        return [this](const ConnectionState& state) {
            std::lock_guard lock(mutex_);
            offQueue_ += queue_.isCurrent() ? 0 : 1;
            states_.push_back(state.description());
            log_.push_back("state " + state.description());
        };
    }

    // The index is the caller's own label for the send. It lets a test match a result to its
    // payload and see when completions come out of order. An empty error means the send succeeded.
    std::function<void(const std::optional<NetworkError>&)> completion(int index) {
        return [this, index](const std::optional<NetworkError>& error) {
            std::lock_guard lock(mutex_);
            offQueue_ += queue_.isCurrent() ? 0 : 1;
            // The result and its log line are added under one lock, so a test that sees the new
            // count also sees the line. The callback itself may still be running then, which is
            // why tests pass through the queue once more before their last checks.
            results_.emplace_back(index, error);
            log_.push_back("sent " + std::to_string(index));
        };
    }

    // The getters return copies made under the lock, so a test can walk through a list while the
    // queue is still adding to the original.
    std::vector<std::string> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<std::pair<int, std::optional<NetworkError>>> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::size_t resultCount() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    int offQueue() const {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }
    bool waitForResults(std::size_t count) const {
        return waitUntil([&] { return resultCount() >= count; }, kDeadline, 1ms);
    }
    // Looks through the whole history, not just the latest entry, so a state that the link has
    // already left again between two polls is still found.
    bool waitForState(const std::string& description) const {
        return waitUntil(
            [&] {
                const auto seen = states();
                return std::find(seen.begin(), seen.end(), description) != seen.end();
            },
            kDeadline, 1ms);
    }

private:
    SerialQueue& queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> states_;
    std::vector<std::pair<int, std::optional<NetworkError>>> results_;
    // States and completions in one sequence. The separate lists cannot show whether a send
    // completed before or after the link became ready.
    std::vector<std::string> log_;
    int offQueue_ = 0;
};

// A payload that differs from every other one in the run, so a lost, merged or reordered datagram shows.
std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes(size);
    // The i / 251 term keeps the data from repeating every 256 bytes: with seed 0, byte 2 is 62,
    // while byte 258 is 62 + 1 = 63.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xFF);
    // The seed's low 16 bits go in front because seed * 7 alone repeats every 256 seeds. Seed 1000
    // (0x3E8) starts with E8 03, whereas seed 744, with the same remainder, starts with E8 02. A
    // one-byte payload has no room for this tag.
    if (size >= 2) {
        bytes[0] = static_cast<std::uint8_t>(seed & 0xFF);
        bytes[1] = static_cast<std::uint8_t>((seed >> 8) & 0xFF);
    }
    return bytes;
}

// Declaration order matters: the recorder refers to the queue, and destruction runs backwards,
// link first and queue last. A completion that ran after the recorder was gone would touch a dead
// object, so tests wait for their results before leaving.
struct Fixture {
    SerialQueue queue{"test.link"};
    Recorder recorder{queue};
    std::unique_ptr<PosixUdpConnection> link;

    // The handler is installed before a test can call start(), so the first report, "setup", is
    // recorded too.
    explicit Fixture(std::uint16_t port, std::string host = "127.0.0.1")
        : link(std::make_unique<PosixUdpConnection>(std::move(host), port)) {
        link->setStateUpdateHandler(recorder.stateHandler());
    }
};

TEST(PosixUdpConnection, ReportsItsStatesOnTheStartQueueUntilCancelled) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);
    ASSERT_TRUE(f.recorder.waitForState("ready"));
    EXPECT_THAT(f.recorder.states(), ElementsAre("setup", "preparing", "ready"));

    f.link->cancel();
    // The second cancel must add nothing: the list below expects a single "cancelled".
    f.link->cancel();
    ASSERT_TRUE(f.recorder.waitForState("cancelled"));
    f.link->send(pattern(2048, 1), f.recorder.completion(1));
    ASSERT_TRUE(f.recorder.waitForResults(1));
    // Passing through the queue lets a callback that is still running finish, and gives a surplus
    // state report a chance to show before the list is compared.
    f.queue.sync([] {});

    EXPECT_THAT(f.recorder.states(), ElementsAre("setup", "preparing", "ready", "cancelled"));
    const auto results = f.recorder.results();
    ASSERT_TRUE(results[0].second.has_value());
    EXPECT_EQ(results[0].second->code, ECANCELED);
    EXPECT_EQ(results[0].second->description, "ECANCELED: Operation canceled");
    EXPECT_EQ(f.recorder.offQueue(), 0);
    EXPECT_EQ(receiver.count(), 0u);
}

TEST(PosixUdpConnection, DeliversManyChunksByteExactInOrder) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);

    // Bursts larger than the default receive buffer would hold undrained, each awaited at the
    // receiver so that a loss points at the link rather than at a slow reader.
    constexpr int kBursts = 16;
    // 64 payloads of 2048 bytes make 128 KiB per burst, 1024 datagrams in all. A burst must also
    // stay within kMaxPendingDatagrams, or sends could fail with ENOBUFS when the queue falls
    // behind.
    constexpr int kBurst = 64;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            const int index = burst * kBurst + i;
            sent.push_back(pattern(2048, index));
            f.link->send(sent.back(), f.recorder.completion(index));
        }
        // The target is cumulative: 64 after the first burst, 128 after the second.
        ASSERT_TRUE(waitUntil([&] { return receiver.count() >= sent.size(); }, kDeadline, 1ms))
            << "received " << receiver.count() << " of " << sent.size();
    }
    // Arrival at the receiver does not prove that the completion has run, so the results are
    // awaited separately.
    ASSERT_TRUE(f.recorder.waitForResults(sent.size()));
    f.queue.sync([] {});

    EXPECT_EQ(receiver.datagrams(), sent);
    const auto results = f.recorder.results();
    ASSERT_EQ(results.size(), sent.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, static_cast<int>(i));
        EXPECT_FALSE(results[i].second.has_value()) << results[i].second->description;
    }
    EXPECT_EQ(f.recorder.offQueue(), 0);
}

TEST(PosixUdpConnection, SendsEachPayloadAsExactlyOneDatagram) {
    struct Case {
        std::size_t size;
        // Empty when the send must succeed. The limit is 65535 bytes less 20 for the IPv4 header
        // and 8 for the UDP header, which gives 65507.
        std::optional<int> error;
    };
    // Around the chunk size, the largest IPv4 UDP payload, and one byte past it.
    const Case cases[] = {{1, std::nullopt},    {2047, std::nullopt},  {2048, std::nullopt},
                          {2049, std::nullopt}, {65507, std::nullopt}, {65508, EMSGSIZE}};
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);

    std::vector<std::vector<std::uint8_t>> expected;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("payload of " + std::to_string(c.size) + " bytes");
        const auto payload = pattern(c.size, index);
        f.link->send(payload, f.recorder.completion(index));
        // Waiting for each result before the next send makes back() the result of this very
        // payload.
        ASSERT_TRUE(f.recorder.waitForResults(static_cast<std::size_t>(index) + 1));
        const auto result = f.recorder.results().back().second;
        if (c.error) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->code, *c.error);
            EXPECT_EQ(result->description, "EMSGSIZE: Message too long");
        } else {
            EXPECT_FALSE(result.has_value()) << result->description;
            // Only payloads that went out are expected at the receiver, so after the loop index is
            // 6 but expected holds 5.
            expected.push_back(payload);
        }
        ++index;
    }
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= expected.size(); }, kDeadline, 1ms));
    // A datagram behind the last one would have come before this one.
    f.link->send(pattern(16, 99), f.recorder.completion(99));
    expected.push_back(pattern(16, 99));
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= expected.size(); }, kDeadline, 1ms));
    EXPECT_EQ(receiver.datagrams(), expected);
}

// On a connected UDP socket the refusal of one datagram surfaces as an error on a later call, so a
// send can fail because of the one before it.
TEST(PosixUdpConnection, KeepsSendingWhileNobodyListens) {
    Fixture f(test::unusedUdpPort());
    f.link->start(f.queue);
    ASSERT_TRUE(f.recorder.waitForState("ready"));

    // One at a time, so each send meets the refusal of the one before.
    constexpr int kSends = 40;
    for (int i = 0; i < kSends; ++i) {
        f.link->send(pattern(2048, i), f.recorder.completion(i));
        ASSERT_TRUE(f.recorder.waitForResults(static_cast<std::size_t>(i) + 1));
    }
    const auto results = f.recorder.results();
    int failures = 0;
    int lastFailure = -1;
    for (const auto& [i, error] : results) {
        if (!error) continue;
        ++failures;
        lastFailure = i;
        EXPECT_EQ(error->code, ECONNREFUSED);
        EXPECT_EQ(error->description, "ECONNREFUSED: Connection refused");
    }
    // Reporting a refusal uses it up, so successes and failures roughly alternate: 0 goes out, 1
    // fails, 2 goes out. Of 40 sends at least 19 must fail, and the last failure must be number 37
    // or later.
    EXPECT_GE(failures, kSends / 2 - 1);
    EXPECT_GE(lastFailure, kSends - 3) << "the refusals stopped";
    // Refusals are per send; the link itself stays up.
    EXPECT_THAT(f.recorder.states(), ElementsAre("setup", "preparing", "ready"));
    EXPECT_EQ(f.recorder.offQueue(), 0);
}

TEST(PosixUdpConnection, FailsWhenTheSocketCannotBeConnected) {
    struct Case {
        const char* host;
        int code;
        const char* description;
    };
    // A broadcast address needs SO_BROADCAST, so connect() refuses it. Loopback's own broadcast
    // address comes with lo itself, so the refusal does not depend on the host's routes (the
    // limited broadcast 255.255.255.255 gives ENETUNREACH where only lo exists). A name is not an
    // address literal and is not looked up.
    const Case cases[] = {{"127.255.255.255", EACCES, "EACCES: Permission denied"},
                          {"localhost", EINVAL, "EINVAL: Invalid argument"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new link for each case, because the expected list starts again from "setup".
        Fixture f(test::unusedUdpPort(), c.host);
        f.link->start(f.queue);
        const std::string failed = std::string("failed(") + c.description + ")";
        ASSERT_TRUE(f.recorder.waitForState(failed));
        EXPECT_THAT(f.recorder.states(), ElementsAre("setup", "preparing", failed));

        // A send on a failed link still gets its completion, carrying the error that made the link
        // fail.
        f.link->send(pattern(2048, 0), f.recorder.completion(0));
        ASSERT_TRUE(f.recorder.waitForResults(1));
        const auto result = f.recorder.results().front().second;
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->description, c.description);
    }
}

TEST(PosixUdpConnection, SendHandsOverWithoutWaitingForTheQueue) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    // Sends before start wait for the link to be ready.
    f.link->send(pattern(2048, 0), f.recorder.completion(0));
    f.link->start(f.queue);

    std::promise<void> release;
    std::promise<void> blocked;
    // The task announces that it has started, and the test waits for that before sending;
    // otherwise the sends could get in ahead of it. A shared_future is used because, unlike a
    // future, it can be copied along with the lambda.
    f.queue.async([&, gate = release.get_future().share()] {
        blocked.set_value();
        gate.wait_for(kDeadline);
    });
    blocked.get_future().wait();
    constexpr int kSends = 64;
    for (int i = 1; i <= kSends; ++i) f.link->send(pattern(2048, i), f.recorder.completion(i));
    // Every send returned while the queue was held up, and none of them has run.
    const std::size_t whileBlocked = f.recorder.resultCount();
    release.set_value();

    ASSERT_TRUE(f.recorder.waitForResults(kSends + 1));
    f.queue.sync([] {});
    EXPECT_LE(whileBlocked, 1u);
    // The log must hold exactly 68 entries: three states, then sends 0 to 64. Send 0 was made
    // before start() yet completes only after "ready".
    std::vector<std::string> expected = {"state setup", "state preparing", "state ready"};
    for (int i = 0; i <= kSends; ++i) expected.push_back("sent " + std::to_string(i));
    EXPECT_EQ(f.recorder.log(), expected);
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= kSends + 1; }, kDeadline, 1ms));
}

TEST(PosixUdpConnection, AnIdleQueueSendsInPlaceBeforeSendReturns) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);
    ASSERT_TRUE(f.recorder.waitForState("ready"));
    // The queue's thread may still be finishing its last task when its effects show.
    ASSERT_TRUE(waitUntil([&] { return f.queue.runHereIfIdle([] {}); }, kDeadline, 1ms));

    // Stays empty unless the completion runs, so the comparison after send() fails if the
    // completion comes late or on another thread.
    std::optional<std::thread::id> ranOn;
    bool onQueue = false;
    f.link->send(pattern(2048, 5), [&](const std::optional<NetworkError>& error) {
        EXPECT_FALSE(error.has_value());
        ranOn = std::this_thread::get_id();
        onQueue = f.queue.isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Being on the queue is not tied to the queue's own thread: work run in place on the caller's
    // thread counts as well.
    EXPECT_TRUE(onQueue);
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= 1; }, kDeadline, 1ms));
    EXPECT_EQ(receiver.datagrams().front(), pattern(2048, 5));
}

TEST(PosixUdpConnection, SendsBeyondTheBoundOfABusyQueueFailAtOnceInOrder) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);
    ASSERT_TRUE(f.recorder.waitForState("ready"));

    std::promise<void> release;
    // Holds the queue so that nothing drains while the sends below fill the room.
    f.queue.async([held = release.get_future().share()] { held.wait_for(kDeadline); });
    constexpr int kBound = static_cast<int>(PosixUdpConnection::kMaxPendingDatagrams);
    constexpr int kOver = 3;
    std::vector<std::vector<std::uint8_t>> accepted;
    for (int i = 0; i < kBound + kOver; ++i) {
        if (i < kBound) accepted.push_back(pattern(2048, i));
        f.link->send(pattern(2048, i), f.recorder.completion(i));
    }
    release.set_value();
    ASSERT_TRUE(f.recorder.waitForResults(kBound + kOver));

    const auto results = f.recorder.results();
    // Refused sends keep their place as well: their completions come on the queue after those of
    // the accepted ones, so result i always belongs to send i. The last three must carry ENOBUFS.
    for (int i = 0; i < kBound + kOver; ++i) {
        const auto& [index, error] = results[static_cast<std::size_t>(i)];
        EXPECT_EQ(index, i);
        if (i < kBound) {
            EXPECT_FALSE(error.has_value()) << i;
        } else {
            ASSERT_TRUE(error.has_value()) << i;
            EXPECT_EQ(error->code, ENOBUFS);
            EXPECT_EQ(error->description, "ENOBUFS: No buffer space available");
        }
    }
    // Once the queue has caught up, the room is back.
    f.link->send(pattern(2048, 1000), f.recorder.completion(1000));
    accepted.push_back(pattern(2048, 1000));
    ASSERT_TRUE(f.recorder.waitForResults(kBound + kOver + 1));
    EXPECT_FALSE(f.recorder.results().back().second.has_value());
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= accepted.size(); }, kDeadline, 1ms));
    // The accepted payloads and the late one, kBound + 1 in all; a refused payload must not turn
    // up among them.
    EXPECT_EQ(receiver.datagrams(), accepted);
    EXPECT_EQ(f.recorder.offQueue(), 0);
}

TEST(PosixUdpConnection, QueuedSendsOutliveTheConnectionObject) {
    LoopbackReceiver receiver;
    Fixture f(receiver.port());
    f.link->start(f.queue);
    ASSERT_TRUE(f.recorder.waitForState("ready"));
    std::promise<void> release;
    f.queue.async([gate = release.get_future().share()] { gate.wait_for(kDeadline); });
    constexpr int kSends = 16;
    for (int i = 0; i < kSends; ++i) f.link->send(pattern(2048, i), f.recorder.completion(i));
    // The link is destroyed while all 16 sends still wait behind the held task. Releasing the
    // queue before this would let some of them run while the object still exists.
    f.link.reset();
    release.set_value();

    ASSERT_TRUE(f.recorder.waitForResults(kSends));
    ASSERT_TRUE(waitUntil([&] { return receiver.count() >= kSends; }, kDeadline, 1ms));
    for (const auto& [i, error] : f.recorder.results()) EXPECT_FALSE(error.has_value()) << i;
    // The owner is gone: its handler hears nothing after that.
    f.queue.sync([] {});
    // Destroying the link is not reported as "cancelled"; the list ends with "ready".
    EXPECT_THAT(f.recorder.states(), ElementsAre("setup", "preparing", "ready"));
}

}  // namespace
}  // namespace reroder
