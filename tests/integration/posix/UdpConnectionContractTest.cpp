// What UdpConnection.h promises, checked on the fake that the controller's tests use and on the
// POSIX link against the loopback: the same cases on both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "LoopbackReceiver.h"
#include "platform/SerialQueue.h"
#include "platform/posix/PosixUdpConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

using namespace std::chrono_literals;

struct FakeLink {
    std::shared_ptr<UdpConnection> make() {
        link = std::make_shared<FakeUdpConnection>("127.0.0.1", 1, nullptr);
        return link;
    }
    std::size_t received() const { return link->datagrams().size(); }
    std::shared_ptr<FakeUdpConnection> link;
};

struct PosixLink {
    std::shared_ptr<UdpConnection> make() { return std::make_shared<PosixUdpConnection>("127.0.0.1", receiver.port()); }
    std::size_t received() const { return receiver.count(); }
    LoopbackReceiver receiver;
};

// Each completion: which send it was, what it said, and whether it ran on the start queue.
struct Completions {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<int> errors;
    int offQueue = 0;

    std::function<void(const std::optional<NetworkError>&)> forSend(int id, SerialQueue& queue) {
        return [this, id, &queue](const std::optional<NetworkError>& error) {
            std::lock_guard lock(mutex);
            order.push_back(id);
            errors.push_back(error ? error->code : 0);
            if (!queue.isCurrent()) ++offQueue;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

template <class Backend>
class UdpConnectionContract : public ::testing::Test {
protected:
    bool completed(std::size_t count) {
        return waitUntil([&] { return completions.count() >= count; }, 10s, 1ms);
    }
    Backend backend;
    SerialQueue queue{"test.link"};
    Completions completions;
    const std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(2048, 7);
};

using Backends = ::testing::Types<FakeLink, PosixLink>;
TYPED_TEST_SUITE(UdpConnectionContract, Backends);

TYPED_TEST(UdpConnectionContract, SendsFromOneThreadCompleteOnceEachOnTheStartQueueInOrder) {
    auto link = this->backend.make();
    link->setStateUpdateHandler([](const ConnectionState&) {});
    // Sent before start(): they wait for it.
    for (int i = 0; i < 3; ++i) link->send(this->chunk, this->completions.forSend(i, this->queue));
    link->start(this->queue);
    // Sent while other work keeps the start queue busy now and then, as the controller's does.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) this->queue.sync([] { std::this_thread::yield(); });
    });
    for (int i = 3; i < 200; ++i) link->send(this->chunk, this->completions.forSend(i, this->queue));
    ASSERT_TRUE(this->completed(200));
    stop = true;
    busy.join();
    this->queue.sync([] {});
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    std::lock_guard lock(this->completions.mutex);
    EXPECT_EQ(this->completions.order, expected);
    EXPECT_EQ(this->completions.offQueue, 0);
    // Past the bound of sends that may wait for a busy queue, a send fails at once; every other
    // one went out.
    const auto sent =
        static_cast<std::size_t>(std::count(this->completions.errors.begin(), this->completions.errors.end(), 0));
    for (const int error : this->completions.errors) EXPECT_TRUE(error == 0 || error == ENOBUFS) << error;
    EXPECT_GE(sent, 100u);
    EXPECT_TRUE(waitUntil([&] { return this->backend.received() == sent; }, 5s))
        << this->backend.received() << " of " << sent;
}

TYPED_TEST(UdpConnectionContract, ASendAfterCancelCompletesWithAnErrorAndSendsNothing) {
    auto link = this->backend.make();
    link->setStateUpdateHandler([](const ConnectionState&) {});
    link->start(this->queue);
    link->send(this->chunk, this->completions.forSend(0, this->queue));
    ASSERT_TRUE(this->completed(1));
    ASSERT_TRUE(waitUntil([&] { return this->backend.received() == 1; }, 5s));
    link->cancel();
    link->send(this->chunk, this->completions.forSend(1, this->queue));
    ASSERT_TRUE(this->completed(2));
    this->queue.sync([] {});
    std::lock_guard lock(this->completions.mutex);
    EXPECT_EQ(this->completions.errors, (std::vector<int>{0, ECANCELED}));
    EXPECT_EQ(this->completions.offQueue, 0);
    EXPECT_EQ(this->backend.received(), 1u);
}

}  // namespace
}  // namespace reroder::test
